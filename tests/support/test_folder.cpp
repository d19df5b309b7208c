/*
 * Makes and removes temporary folders for tests through the platform layer, and reads files and
 * counts text for their checks.
 */
#include "support/test_folder.h"

#include <fstream>
#include <iterator>

#include "platform/fs_tree.h"

namespace fixture {

base::Result<std::filesystem::path> makeTempFolder(std::string_view prefix) {
  auto tmp = platform::systemTempDirectory();
  if (!tmp) return std::unexpected(tmp.error());
  return platform::createUniqueDirectory(*tmp, prefix, 0700);
}

void removeTempFolder(const std::filesystem::path& dir) {
  endProgramsStartedFrom(dir);
  (void)platform::removeTree(dir);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t countOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // An empty string is found everywhere without moving `at` on, so the loop below would never end.
  if (what.empty()) return n;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace fixture
