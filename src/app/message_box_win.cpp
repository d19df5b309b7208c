// message_box.h on Windows.
#include <windows.h>

#include "base/text.h"
#include "app/message_box.h"

namespace app {

void msgBox(std::string_view text, std::string_view caption) {
  // A text with a zero character reaches Win32 as a null pointer (wstr).
  const auto wtext = base::wideZ(text);
  const auto wcaption = base::wideZ(caption);
  MessageBoxW(nullptr, wtext ? wtext->c_str() : nullptr, wcaption ? wcaption->c_str() : nullptr, MB_ICONINFORMATION);
}

}  // namespace app
