// The parts of paths.h that are the same on every system; the system calls
// themselves are in paths_posix.cpp and paths_win.cpp.
#include "platform/paths.h"

#include <utility>

namespace platform {

base::Status replaceFile(const std::filesystem::path& target, std::string_view content,
                         unsigned mode) {
  auto staged = stageFile(target, content, mode);
  if (!staged) return std::unexpected(staged.error());
  auto committed = commitStagedFile(*staged);
  if (!committed) discardStagedFile(*staged);
  return committed;
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

}  // namespace platform
