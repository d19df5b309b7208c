// message_box.h on Windows.
#include <windows.h>

#include "base/text.h"
#include "app/message_box.h"

namespace app {

void msgBox(std::string_view text, std::string_view caption) {
  // A text with a zero character reaches Win32 as a null pointer (wstr).
  const auto wtext = base::wstr(text);
  const auto wcaption = base::wstr(caption);
  MessageBoxW(nullptr, wtext ? reinterpret_cast<const wchar_t*>(wtext->c_str()) : nullptr,
              wcaption ? reinterpret_cast<const wchar_t*>(wcaption->c_str()) : nullptr, MB_ICONINFORMATION);
}

}  // namespace app
