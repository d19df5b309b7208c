// The child process test's platform side on Linux: /proc tells this
// program's path and its arguments exactly as execve received them.
#include <fstream>
#include <iterator>

#include "platform/child_process_test_support.h"

namespace childtest {

std::filesystem::path ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace childtest
