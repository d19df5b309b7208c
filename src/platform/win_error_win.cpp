/*
 * Asks Windows for an error's message, trims its end and converts it with base::narrow. "Access is
 * denied.\r\n" becomes "Access is denied", and a code 5 without any text would give "erro 5".
 */
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/text.h"
#include "platform/win_error.h"

namespace platform {

std::string windowsErrorText(unsigned long err, void* module) {
  wchar_t* buf = nullptr;
  // Some messages hold placeholders such as %1; no arguments are supplied, so they must be left as
  // they stand.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  // With ALLOCATE_BUFFER the system writes the address of its own block into buf, which is why a
  // pointer to the pointer is passed.
  const DWORD n = FormatMessageW(flags, static_cast<HMODULE>(module), err, 0,
                                 reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring msg = (n && buf) ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ' ||
                          msg.back() == L'.'))
    msg.pop_back();
  if (msg.empty()) {
    char code[32];
    std::snprintf(code, sizeof code, "erro %lu", static_cast<unsigned long>(err));
    return code;
  }
  return base::narrow(msg);
}

}  // namespace platform
