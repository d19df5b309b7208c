// Where libVLC is found and how it is loaded on Linux.
#include "platform/paths.h"
#include "receive/vlc_api.h"

namespace receive {

namespace detail {

std::string vlcCandidateKey(const std::filesystem::path& folder) {
  // Letter case tells folders apart here.
  return folder.lexically_normal().string();
}

base::Status openVLCLibraries(const std::filesystem::path& folder, vlcAPI& api) {
  const auto plugins = folder / "plugins";
  // A libVLC moved out of its install place looks for its plugins beside
  // where it was built for, and libvlc_new then fails without a word.
  std::error_code ec;
  if (std::filesystem::is_directory(plugins, ec))
    platform::setEnvironmentVariable("VLC_PLUGIN_PATH", plugins.string());
  // The folder's own core library first: libvlc's dependency on
  // libvlccore.so.9 then binds to this copy, not to whatever the dynamic
  // linker would find on its own.
  auto core = platform::DynamicLibrary::open((folder / kVLCCoreFile).string());
  if (!core) return std::unexpected(base::errorf("%s não carregou: %s", kVLCLibraryFile, core.error().text.c_str()));
  auto lib = platform::DynamicLibrary::open((folder / kVLCLibraryFile).string());
  if (!lib) return std::unexpected(base::errorf("%s não carregou: %s", kVLCLibraryFile, lib.error().text.c_str()));
  api.core = std::move(*core);
  api.dll = std::move(*lib);
  return {};
}

}  // namespace detail

std::filesystem::path vlcPluginsFolder(const std::filesystem::path& folder) {
  auto plugins = folder / "plugins";
  std::error_code ec;
  if (std::filesystem::is_directory(plugins, ec)) return plugins;
  return folder / "vlc" / "plugins";
}

std::vector<std::filesystem::path> vlcFolderCandidates(const std::filesystem::path& runtimeDir) {
  std::vector<std::filesystem::path> out;
  if (!runtimeDir.empty()) out.push_back(runtimeDir / "vlc");
  out.push_back(platform::environmentPath("SONVALE_VLC_DIR"));
  out.push_back(platform::environmentPath("VLC_HOME"));
  // An installed libVLC: the distribution's library directories.
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/usr/local/lib"})
    out.emplace_back(dir);
  return out;
}

}  // namespace receive
