// dynamic_library.h with LoadLibraryExW.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/text.h"
#include "platform/dynamic_library.h"

namespace platform {

namespace {

std::string systemMessage(DWORD err) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::u16string msg = (n && buf) ? std::u16string(reinterpret_cast<const char16_t*>(buf), n)
                                  : std::u16string();
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == u'\r' || msg.back() == u'\n' || msg.back() == u' ' ||
                          msg.back() == u'.'))
    msg.pop_back();
  if (msg.empty()) {
    char code[32];
    std::snprintf(code, sizeof code, "erro %lu", static_cast<unsigned long>(err));
    return code;
  }
  return base::utf8(msg);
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
    return std::unexpected(base::errorf("%s: %s", file.c_str(), systemMessage(err).c_str()));
  }
  return DynamicLibrary(reinterpret_cast<void*>(h), file);
}

base::Result<void*> DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return std::unexpected(base::errorf("%s: biblioteca não carregada", name));
  FARPROC p = GetProcAddress(reinterpret_cast<HMODULE>(handle_), name);
  if (!p) {
    const DWORD err = GetLastError();
    return std::unexpected(base::errorf("%s: %s: %s", file_.c_str(), name, systemMessage(err).c_str()));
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
