// The status server's page and its script, compiled into the program: the
// page must work on a machine without internet access, and nothing is ever
// fetched from elsewhere at run time. The script draws the charts itself on
// <canvas> elements; it asks for the token only when the server says one is
// needed and keeps it in the tab's session storage.
#pragma once

#include <string_view>

namespace app {

extern const std::string_view kStatusPageHtml;
extern const std::string_view kStatusPageScript;

}  // namespace app
