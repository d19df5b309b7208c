#include "support/unwritable_folder.h"

#include "platform/fs_tree.h"

namespace testsupport {

bool UnwritableFolder::probeRefused() {
  auto probe = platform::createUniqueFile(dir_, "sonda-", ".tmp", 0600);
  if (!probe) return true;
  const std::filesystem::path path = probe->path();
  (void)probe->close();
  // Under Wine a removal only marks the file; the name goes when the
  // wineserver closes it, and that unlink fails silently if the flag took
  // hold in between. So the name itself is looked for afterwards.
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) || std::filesystem::exists(path, ec) || ec) strayProbe_ = path;
  return false;
}

}  // namespace testsupport
