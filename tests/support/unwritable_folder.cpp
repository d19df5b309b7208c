#include "support/unwritable_folder.h"

#include "platform/fs_tree.h"

namespace testsupport {

bool UnwritableFolder::probeRefused() {
  auto probe = platform::createUniqueFile(dir_, "sonda-", ".tmp", 0600);
  if (!probe) return true;
  const std::filesystem::path path = probe->path();
  (void)probe->close();
  std::error_code ec;
  if (!std::filesystem::remove(path, ec)) strayProbe_ = path;
  return false;
}

}  // namespace testsupport
