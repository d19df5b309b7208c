// Where libVLC is found and how it is loaded on Windows.
#include <windows.h>


#include "platform/paths.h"
#include "receive/vlc_api.h"

namespace receive {

namespace {

// Asks Windows for the running program's path with a buffer that doubles until the whole path
// fits; an empty result means the folder could not be found out.
std::filesystem::path executableFolder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A cut-off path returns the full buffer size, so only a smaller count proves the path is
    // complete: 260 characters in a 260 buffer means another round with 520.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer).parent_path();
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

namespace detail {

std::string vlcCandidateKey(const std::filesystem::path& folder) {
  // Windows folders ignore letter case: "C:\VLC" and "c:\vlc" are one.
  std::wstring text = folder.wstring();
  CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  // UTF-8 keeps every letter of the path, where string() would go through the process's ANSI code
  // page.
  const auto u8 = std::filesystem::path(text).u8string();
  return std::string(u8.begin(), u8.end());
}

base::Status openVLCLibraries(const std::filesystem::path& folder, vlcAPI& api) {
  // libvlc.dll's own dependencies (libvlccore.dll) are found in its folder.
  SetDllDirectoryW(folder.c_str());
  // Set before the library is opened, and whether or not the folder exists; like the DLL
  // directory, it stays set for the whole process even when the load fails.
  platform::setEnvironmentVariable("VLC_PLUGIN_PATH", [&] {
    const auto u8 = (folder / L"plugins").u8string();
    return std::string(u8.begin(), u8.end());
  }());
  const auto u8 = (folder / kVLCLibraryFile).u8string();
  auto lib = platform::DynamicLibrary::open(std::string(u8.begin(), u8.end()));
  if (!lib) return std::unexpected(base::errorf("%s não carregou: %s", kVLCLibraryFile, lib.error().text.c_str()));
  // The table is touched only after a successful load; api.core stays empty here.
  api.dll = std::move(*lib);
  return {};
}

}  // namespace detail

std::filesystem::path vlcPluginsFolder(const std::filesystem::path& folder) { return folder / L"plugins"; }

std::vector<std::filesystem::path> vlcFolderCandidates(const std::filesystem::path& runtimeDir) {
  std::vector<std::filesystem::path> out;
  // An empty base must stay empty: joined with "vlc" it would become a relative path, searched
  // under the current directory. The same guard recurs below.
  out.push_back(runtimeDir.empty() ? std::filesystem::path() : runtimeDir / L"vlc");
  out.push_back(platform::environmentPath("SONVALE_VLC_DIR"));
  out.push_back(platform::environmentPath("VLC_HOME"));
  const auto exe = executableFolder();
  out.push_back(exe.empty() ? exe : exe / L"vlc");
  out.push_back(exe);
  const auto programFiles = platform::environmentPath("ProgramFiles");
  out.push_back(programFiles.empty() ? programFiles : programFiles / L"VideoLAN" / L"VLC");
  const auto localAppData = platform::environmentPath("LOCALAPPDATA");
  out.push_back(localAppData.empty() ? localAppData : localAppData / L"Programs" / L"VideoLAN" / L"VLC");
  out.emplace_back(L"C:\\Program Files\\VideoLAN\\VLC");
  return out;
}

}  // namespace receive
