#include "support/unwritable_folder.h"

#include "platform/fs_tree.h"

namespace testsupport {

bool UnwritableFolder::probeRefused() const {
  auto probe = platform::createUniqueFile(dir_, "sonda-", ".tmp", 0600);
  if (!probe) return true;
  const std::filesystem::path path = probe->path();
  (void)probe->close();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return false;
}

}  // namespace testsupport
