/*
 * Makes a folder refuse new files for the object's lifetime. The constructor picks a mode or an
 * inode flag by effective user, and only a refused trial file then sets active_. restore() undoes
 * both, after a failed trial and from the destructor.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "support/unwritable_folder.h"

namespace testsupport {

namespace {

bool setImmutable(const std::filesystem::path& dir, bool on, std::string& why) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The flags are read first and written back with one bit changed, so the folder's other
    // attributes survive.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  if (!ok) why = std::string("immutable flag refused: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

UnwritableFolder::UnwritableFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
  if (::geteuid() != 0) {
    if (::chmod(dir_.c_str(), 0555) != 0) {
      why_ = std::strerror(errno);
      return;
    }
  } else {
    if (!setImmutable(dir_, true, why_)) return;
    immutable_ = true;
  }
  active_ = probeRefused();
  if (!active_) {
    why_ = "the folder still takes new files";
    restore();
  }
}

void UnwritableFolder::restore() {
  std::string ignored;
  // The flag has to go first: an immutable folder refuses chmod, even from root.
  if (immutable_) setImmutable(dir_, false, ignored);
  immutable_ = false;
  ::chmod(dir_.c_str(), 0700);
}

UnwritableFolder::~UnwritableFolder() { restore(); }

}  // namespace testsupport
