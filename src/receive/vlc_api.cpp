/*
 * Finds a VLC folder, binds the libVLC functions it exports, and carries decoded audio from
 * libVLC's threads to the bridge of the right receive attempt. Loading goes from the candidate
 * folders through the folder check to a filled function table, and the first failure ends it with
 * an error text. Audio takes another path: libVLC hands back an integer id, the callback looks it
 * up in a process-wide registry, and the bridge found there queues the block for playback. A
 * bridge must therefore be registered before its id is given to a player.
 */
#include "receive/vlc_api.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "base/clock.h"

namespace receive {

namespace detail {
// Platform parts (vlc_api_posix.cpp / vlc_api_win.cpp).
// The key under which a candidate counts as already seen.
std::string vlcCandidateKey(const std::filesystem::path& folder);
// Makes the process ready to load from `folder` and loads the library (and
// on Linux its core library first) into `api`.
base::Status openVLCLibraries(const std::filesystem::path& folder, vlcAPI& api);
}  // namespace detail

namespace {

// The error_code overload does not throw on a file system error; such a path simply counts as no
// directory.
bool isDirectory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

bool pathExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The bridge registry. Only ever grows a little and shrinks again: one
// entry per receive attempt in progress.
struct BridgeRegistry {
  std::shared_mutex mu;
  std::map<std::uintptr_t, std::shared_ptr<vlcBridge>> bridges;
  std::atomic<std::uintptr_t> next{0};
};

BridgeRegistry& registry() {
  // Never destroyed: libVLC threads of a session that could not be waited
  // for may still call in while the process exits.
  static auto* r = new BridgeRegistry;
  return *r;
}

// The shared lock is held for the whole delivery, so several links can deliver at once while
// removal of a bridge has to wait. An id no longer registered is ignored, which makes a late call
// harmless.
void audioCallback(void* opaque, const void* samples, unsigned count, std::int64_t /*pts*/) {
  BridgeRegistry& r = registry();
  std::shared_lock lock(r.mu);
  const auto it = r.bridges.find(reinterpret_cast<std::uintptr_t>(opaque));
  if (it != r.bridges.end()) it->second->audio(samples, count);
}

}  // namespace

// The pointers lead into the loaded libraries, so they are cleared before these close. The core
// library closes last because libVLC depends on it.
void vlcAPI::unload() {
  newInstance = nullptr;
  releaseInstance = nullptr;
  mediaNewLocation = nullptr;
  mediaRelease = nullptr;
  playerNew = nullptr;
  playerRelease = nullptr;
  playerPlay = nullptr;
  playerStop = nullptr;
  playerState = nullptr;
  setCallbacks = nullptr;
  setFormat = nullptr;
  dll.close();
  core.close();
}

bool isVLCFolder(const std::filesystem::path& folder) {
  const auto library = folder / kVLCLibraryFile;
  return pathExists(library) && !isDirectory(library) && pathExists(folder / kVLCCoreFile) &&
         isDirectory(vlcPluginsFolder(folder));
}

base::Result<std::filesystem::path> findVLCFolderIn(const std::vector<std::filesystem::path>& candidates) {
  std::set<std::string> seen;
  for (const auto& folder : candidates) {
    if (folder.empty()) continue;
    // The first folder with a given key keeps its place in the order; later spellings of it are
    // skipped.
    if (!seen.insert(detail::vlcCandidateKey(folder)).second) continue;
    if (isVLCFolder(folder)) return folder;
  }
  return std::unexpected(base::errorf(
      "VLC 64 bits não encontrado. Instale o VLC 64 bits ou configure SONVALE_VLC_DIR para a pasta "
      "que contém %s, %s e plugins",
      kVLCLibraryFile, kVLCCoreFile));
}

// Applies the same skipping as findVLCFolderIn, so the text names the folders in search order, as
// in "pastas examinadas: A; B".
std::string vlcSearchText(const std::filesystem::path& runtimeDir) {
  std::set<std::string> seen;
  std::string text = "pastas examinadas:";
  const char* separator = " ";
  for (const auto& folder : vlcFolderCandidates(runtimeDir)) {
    if (folder.empty() || !seen.insert(detail::vlcCandidateKey(folder)).second) continue;
    const auto u8 = folder.u8string();
    text += separator;
    text.append(u8.begin(), u8.end());
    separator = "; ";
  }
  return text;
}

base::Result<std::filesystem::path> findVLCFolder(const std::filesystem::path& runtimeDir) {
  return findVLCFolderIn(vlcFolderCandidates(runtimeDir));
}

base::Result<vlcAPI> loadVLCFrom(const std::filesystem::path& folder) {
  vlcAPI api;
  if (auto opened = detail::openVLCLibraries(folder, api); !opened) return std::unexpected(opened.error());
  // Each row ties an exported name to the field that receives its address. Another libVLC function
  // needs a row here, a field in vlcAPI and a reset in unload.
  const platform::Export table[] = {
      {"libvlc_new", api.newInstance},
      {"libvlc_release", api.releaseInstance},
      {"libvlc_media_new_location", api.mediaNewLocation},
      {"libvlc_media_release", api.mediaRelease},
      {"libvlc_media_player_new_from_media", api.playerNew},
      {"libvlc_media_player_release", api.playerRelease},
      {"libvlc_media_player_play", api.playerPlay},
      {"libvlc_media_player_stop", api.playerStop},
      {"libvlc_media_player_get_state", api.playerState},
      {"libvlc_audio_set_callbacks", api.setCallbacks},
      {"libvlc_audio_set_format", api.setFormat},
  };
  if (auto bound = api.dll.bind(table); !bound) {
    const platform::MissingExport& missing = bound.error();
    api.unload();
    return std::unexpected(base::errorf("%s não exporta %s: %s", kVLCLibraryFile, missing.name.c_str(),
                                        missing.error.text.c_str()));
  }
  return api;
}

base::Result<LoadedVLC> loadVLC(const std::filesystem::path& runtimeDir) {
  auto folder = findVLCFolder(runtimeDir);
  if (!folder) return std::unexpected(folder.error());
  auto api = loadVLCFrom(*folder);
  if (!api) return std::unexpected(api.error());
  return LoadedVLC{std::move(*api), std::move(*folder)};
}

void vlcBridge::audio(const void* samples, std::uint32_t count) {
  if (samples == nullptr || count == 0 || count > kVLCMaxBlockSamples) return;
  PCMBlock block = spare.tryReceive().value_or(PCMBlock{});
  // Samples are 16-bit mono, two bytes each: 480 samples make 960 bytes, or 10 ms at 48000 Hz.
  block.resize(static_cast<std::size_t>(count) * 2);
  std::memcpy(block.data(), samples, block.size());
  // Stored before started, so a reader that sees started through an acquire load also sees a valid
  // time.
  lastAudio.store(base::unixMillis(), std::memory_order_release);
  started.store(true, std::memory_order_release);
  if (quit.isClosed()) return;
  // The second send reuses block, so a refused trySend must leave it intact. With a full queue of
  // 1, 2, 3, block 4 pushes out 1 and leaves 2, 3, 4.
  if (frames.trySend(std::move(block))) return;
  // The playback side is behind: the newest audio matters more than the
  // oldest, and libVLC's thread must not wait.
  if (auto oldest = frames.tryReceive()) recycle(std::move(*oldest));
  (void)frames.trySend(std::move(block));
}

std::shared_ptr<vlcBridge> newVLCBridge(std::size_t capacity) {
  return std::make_shared<vlcBridge>(capacity);
}

std::uintptr_t registerVLCBridge(std::shared_ptr<vlcBridge> bridge) {
  BridgeRegistry& r = registry();
  // Ids count up from 1 and are not reused, so a late callback cannot reach a newer attempt's
  // bridge.
  const std::uintptr_t id = r.next.fetch_add(1, std::memory_order_relaxed) + 1;
  std::unique_lock lock(r.mu);
  r.bridges.emplace(id, std::move(bridge));
  return id;
}

// The exclusive lock waits for deliveries in progress, so after the return no callback is using
// this bridge. Calling it from inside a delivery would deadlock on the registry lock.
void unregisterVLCBridge(std::uintptr_t id) {
  BridgeRegistry& r = registry();
  std::shared_ptr<vlcBridge> gone;
  {
    std::unique_lock lock(r.mu);
    const auto it = r.bridges.find(id);
    if (it == r.bridges.end()) return;
    gone = std::move(it->second);
    r.bridges.erase(it);
  }
  // `gone` may be the last owner: released outside the lock.
}

VLCAudioPlayCb* ensureVLCCallback() { return &audioCallback; }

}  // namespace receive
