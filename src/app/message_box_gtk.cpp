// message_box.h without a window system of its own: the message goes to
// standard error, where a terminal or the desktop's session log shows it.
#include <cstdio>
#include <string>

#include "app/message_box.h"

namespace app {

void msgBox(std::string_view text, std::string_view caption) {
  std::string line(caption);
  line += ": ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace app
