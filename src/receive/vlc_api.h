// libVLC, bound at run time, and the way its decoded audio comes back.
//
// A receive attempt finds the libVLC folder, loads the library anew
// (loadVLC) and drives a player through the vlcAPI table. libVLC hands the
// decoded PCM to one process-wide audio callback; the callback finds the
// attempt's vlcBridge in the bridge registry by the identifier that the
// attempt gave libVLC as the callback's opaque value, and queues a copy of
// the block there without ever waiting.
//
// The declarations below are our own rendering of the few libVLC 3 entry
// points the receive side calls (vlc/libvlc*.h), so the program builds
// without libVLC's headers and runs with any libVLC 3 build.
//
// Where libVLC is looked for, in order (the first folder that holds the
// library, its core library and a plugins directory wins; on Windows paths
// that differ only in letter case are examined once):
//   Windows: <runtime dir>\vlc, %SONVALE_VLC_DIR%, %VLC_HOME%,
//            <exe dir>\vlc, <exe dir>, %ProgramFiles%\VideoLAN\VLC,
//            %LOCALAPPDATA%\Programs\VideoLAN\VLC, C:\Program Files\VideoLAN\VLC
//            — libvlc.dll, libvlccore.dll, the plugins folder
//   Linux:   <runtime dir>/vlc, $SONVALE_VLC_DIR, $VLC_HOME, then the
//            system's libVLC (the library directories of an installed libVLC)
//            — libvlc.so.5, libvlccore.so.9, plugins/ (or vlc/plugins/ as
//            an installed libVLC has it)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/signal.h"
#include "platform/dynamic_library.h"

namespace receive {

// ---- libVLC's C interface ------------------------------------------------

struct libvlc_instance_t;      // libVLC's own, never looked into
struct libvlc_media_t;
struct libvlc_media_player_t;

// libvlc_state_t values the session looks at.
inline constexpr int kVLCStateEnded = 6;  // libvlc_Ended
inline constexpr int kVLCStateError = 7;  // libvlc_Error

// Audio callbacks (libvlc_audio_set_callbacks).
using VLCAudioPlayCb = void(void* opaque, const void* samples, unsigned count, std::int64_t pts);
using VLCAudioPauseCb = void(void* opaque, std::int64_t pts);  // also resume, flush
using VLCAudioDrainCb = void(void* opaque);

// Media read callbacks (libvlc_media_new_callbacks). ssize_t is
// pointer-sized on both platforms.
using VLCMediaOpenCb = int(void* opaque, void** datap, std::uint64_t* sizep);
using VLCMediaReadCb = std::ptrdiff_t(void* opaque, unsigned char* buf, std::size_t len);
using VLCMediaSeekCb = int(void* opaque, std::uint64_t offset);
using VLCMediaCloseCb = void(void* opaque);

using VLCNewFn = libvlc_instance_t*(int argc, const char* const* argv);
using VLCReleaseFn = void(libvlc_instance_t* instance);
using VLCMediaNewLocationFn = libvlc_media_t*(libvlc_instance_t* instance, const char* mrl);
using VLCMediaNewCallbacksFn = libvlc_media_t*(libvlc_instance_t* instance, VLCMediaOpenCb* open,
                                               VLCMediaReadCb* read, VLCMediaSeekCb* seek,
                                               VLCMediaCloseCb* close, void* opaque);
using VLCMediaReleaseFn = void(libvlc_media_t* media);
using VLCPlayerNewFn = libvlc_media_player_t*(libvlc_media_t* media);
using VLCPlayerReleaseFn = void(libvlc_media_player_t* player);
using VLCPlayerPlayFn = int(libvlc_media_player_t* player);  // 0 when playback started
using VLCPlayerStopFn = void(libvlc_media_player_t* player);
using VLCPlayerStateFn = int(libvlc_media_player_t* player);  // a libvlc_state_t
using VLCSetCallbacksFn = void(libvlc_media_player_t* player, VLCAudioPlayCb* play,
                               VLCAudioPauseCb* pause, VLCAudioPauseCb* resume,
                               VLCAudioPauseCb* flush, VLCAudioDrainCb* drain, void* opaque);
using VLCSetFormatFn = void(libvlc_media_player_t* player, const char* format, unsigned rate,
                            unsigned channels);

// The platform's file names.
#ifdef _WIN32
inline constexpr const char* kVLCLibraryFile = "libvlc.dll";
inline constexpr const char* kVLCCoreFile = "libvlccore.dll";
#else
inline constexpr const char* kVLCLibraryFile = "libvlc.so.5";
inline constexpr const char* kVLCCoreFile = "libvlccore.so.9";
#endif

// ---- vlcAPI --------------------------------------------------------------

// One load of libVLC and its entry points. Moving only; destroying it (or
// unload()) releases the load, so the attempt that loaded it must have
// released every libVLC object first.
struct vlcAPI {
  // Linux loads the folder's own core library first, so that libvlc's
  // dependency on it resolves to that copy and not to the system's; empty on
  // Windows (the DLL search directory does that there). Declared first: it
  // is released after the library that depends on it.
  platform::DynamicLibrary core;
  platform::DynamicLibrary dll;
  VLCNewFn* newInstance = nullptr;
  VLCReleaseFn* releaseInstance = nullptr;
  VLCMediaNewLocationFn* mediaNewLocation = nullptr;  // bound only, to refuse a broken build
  VLCMediaReleaseFn* mediaRelease = nullptr;
  VLCPlayerNewFn* playerNew = nullptr;
  VLCPlayerReleaseFn* playerRelease = nullptr;
  VLCPlayerPlayFn* playerPlay = nullptr;
  VLCPlayerStopFn* playerStop = nullptr;
  VLCPlayerStateFn* playerState = nullptr;
  VLCSetCallbacksFn* setCallbacks = nullptr;
  VLCSetFormatFn* setFormat = nullptr;

  vlcAPI() = default;
  vlcAPI(vlcAPI&&) noexcept = default;
  vlcAPI& operator=(vlcAPI&&) noexcept = default;
  vlcAPI(const vlcAPI&) = delete;
  vlcAPI& operator=(const vlcAPI&) = delete;

  // Any other export of the loaded library, e.g.
  // api.function<VLCMediaNewCallbacksFn>("libvlc_media_new_callbacks");
  // the error is the lookup's.
  template <class Fn>
  base::Result<Fn*> function(const char* name) const {
    return dll.function<Fn>(name);
  }

  // FreeLibrary on the table's load (the core library after it); the entry
  // points must no longer be used.
  void unload();
};

// A loaded table and the folder it came from.
struct LoadedVLC {
  vlcAPI api;
  std::filesystem::path folder;
};

// The folders findVLCFolder examines, in order, before empty ones and
// repeats are dropped. `runtimeDir` is the runtime directory of this run
// (its "vlc" folder comes first); an empty path leaves that candidate out.
std::vector<std::filesystem::path> vlcFolderCandidates(const std::filesystem::path& runtimeDir);

// Whether `folder` holds the library (not a directory), the core library
// (of any kind) and a plugins directory (vlcPluginsFolder).
bool isVLCFolder(const std::filesystem::path& folder);

// The first acceptable folder of `candidates` (empty ones skipped, letter
// case ignored when spotting repeats), with its spelling unchanged; else
// "VLC 64 bits não encontrado. ...". Looks at the file system only.
base::Result<std::filesystem::path> findVLCFolderIn(const std::vector<std::filesystem::path>& candidates);

// The folders findVLCFolder examines for `runtimeDir`, for the log of a
// start without libVLC: "pastas examinadas: <a>; <b>; ..." (empty ones and
// repeats left out).
std::string vlcSearchText(const std::filesystem::path& runtimeDir);

// findVLCFolder: findVLCFolderIn(vlcFolderCandidates(runtimeDir)).
base::Result<std::filesystem::path> findVLCFolder(const std::filesystem::path& runtimeDir);

// loadVLC: finds the folder, prepares the process for it (Windows: the DLL
// search directory; both: VLC_PLUGIN_PATH = <folder>/plugins when the
// plugins sit there) and loads the library anew. Errors: findVLCFolder's,
// "libvlc.dll não carregou: %w", "libvlc.dll não exporta %s: %w" (with the
// platform's file name).
base::Result<LoadedVLC> loadVLC(const std::filesystem::path& runtimeDir);

// loadVLC's steps after the search, for a folder already chosen.
base::Result<vlcAPI> loadVLCFrom(const std::filesystem::path& folder);

// The plugins directory of a libVLC folder: <folder>/plugins; on Linux, when
// that is missing, <folder>/vlc/plugins, where an installed libVLC keeps
// them beside its libraries (and finds them without VLC_PLUGIN_PATH).
std::filesystem::path vlcPluginsFolder(const std::filesystem::path& folder);

// ---- vlcBridge -----------------------------------------------------------

// The most samples one callback may carry: 4 s at 48 kHz.
inline constexpr std::uint32_t kVLCMaxBlockSamples = 192000;

using PCMBlock = std::vector<std::uint8_t>;

// The hand-off of decoded PCM (16-bit native-endian mono, 48 kHz) for one
// receive attempt, between libVLC's audio thread and the bridge pump.
class vlcBridge {
 public:
  explicit vlcBridge(std::size_t capacity) : frames(capacity), spare(kSpareBlocks) {}
  vlcBridge(const vlcBridge&) = delete;
  vlcBridge& operator=(const vlcBridge&) = delete;

  static constexpr std::size_t kSpareBlocks = 4;
  static constexpr std::size_t kSpareBlockBytes = 65536;

  base::Channel<PCMBlock> frames;           // newest blocks; the oldest is dropped when full
  base::Channel<PCMBlock> spare;            // emptied blocks for audio() to fill again
  base::Signal quit;                        // closed once, by close()
  std::atomic<std::int64_t> lastAudio{0};   // ms since 1970 UTC of the last block; 0 = none yet
  std::atomic<bool> started{false};

  // Takes one decoded block. Never waits. Null, empty or longer than
  // kVLCMaxBlockSamples: ignored. After close(): stamped but not queued.
  // The bytes go into a block the pump gave back when there is one.
  void audio(const void* samples, std::uint32_t count);

  // The pump is done with `block`: kept (up to a few, none larger than
  // kSpareBlockBytes) for audio() to fill again, so that the steady stream
  // of 20 ms blocks allocates nothing.
  void recycle(PCMBlock block) {
    if (block.capacity() > kSpareBlockBytes) return;
    (void)spare.trySend(std::move(block));
  }

  // Closes quit and the frames (which wakes the pump); later calls do
  // nothing.
  void close() {
    quit.close();
    frames.close();
  }
};

// newVLCBridge: a bridge whose frames hold `capacity` blocks (8 for a
// receive session).
std::shared_ptr<vlcBridge> newVLCBridge(std::size_t capacity);

// The bridge registry. Identifiers start at 1 and are never reused. Once
// unregisterVLCBridge has returned, no callback is still delivering to that
// bridge and none will.
std::uintptr_t registerVLCBridge(std::shared_ptr<vlcBridge> bridge);
void unregisterVLCBridge(std::uintptr_t id);

// The one process-wide audio play callback: give it to
// libvlc_audio_set_callbacks with the bridge identifier as the opaque value.
VLCAudioPlayCb* ensureVLCCallback();

}  // namespace receive
