// The information message box with which the program answers the operator
// when there is no window to show a text in (and for wrong input).
#pragma once

#include <string_view>

namespace app {

inline constexpr const char* kMessageCaption = "DI Vadir Sonvale";

// Windows: MessageBoxW with no owner and MB_ICONINFORMATION; the answer is
// not used. On Linux the caption and the text go to standard error and, when
// a display is there, into a modal GTK message dialog too.
void msgBox(std::string_view text, std::string_view caption);

}  // namespace app
