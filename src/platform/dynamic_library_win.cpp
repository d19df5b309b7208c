// dynamic_library.h with LoadLibraryExW.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/text.h"
#include "platform/dynamic_library.h"
#include "platform/win_error.h"

namespace platform {

namespace {

// The loader's text for `err`. Some of them name the file as "%1" ("%1 is
// not a valid Win32 application"); that is the file asked for.
std::string systemMessage(DWORD err, const std::string& file) {
  std::string text = windowsErrorText(err);
  for (auto at = text.find("%1"); at != std::string::npos; at = text.find("%1", at + file.size()))
    text.replace(at, 2, file);
  return text;
}

}  // namespace

base::Result<DynamicLibrary> DynamicLibrary::open(const std::string& file) {
  const auto wide = base::wstr(file);
  if (!wide) return std::unexpected(base::errorf("%s: nome de arquivo inválido", file.c_str()));
  // With a full path, LOAD_WITH_ALTERED_SEARCH_PATH makes the library's own
  // folder the first place its dependencies are looked for (srt.dll needs
  // its crypto DLLs from the runtime directory, not from the current one).
  // The flag is undefined for relative names, which keep the normal search.
  const bool fullPath = (file.size() > 2 && file[1] == ':' && (file[2] == '\\' || file[2] == '/')) ||
                        (file.size() > 1 && (file[0] == '\\' || file[0] == '/') &&
                         (file[1] == '\\' || file[1] == '/'));
  HMODULE h = LoadLibraryExW(reinterpret_cast<const wchar_t*>(wide->c_str()), nullptr,
                             fullPath ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (!h) {
    const DWORD err = GetLastError();
    return std::unexpected(base::errorf("%s: %s", file.c_str(), systemMessage(err, file).c_str()));
  }
  return DynamicLibrary(reinterpret_cast<void*>(h), file);
}

base::Result<void*> DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return std::unexpected(base::errorf("%s: biblioteca não carregada", name));
  FARPROC p = GetProcAddress(reinterpret_cast<HMODULE>(handle_), name);
  if (!p) {
    const DWORD err = GetLastError();
    return std::unexpected(base::errorf("%s: %s: %s", file_.c_str(), name, systemMessage(err, file_).c_str()));
  }
  return reinterpret_cast<void*>(p);
}

void DynamicLibrary::close() {
  if (handle_) {
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
    handle_ = nullptr;
  }
}

}  // namespace platform
