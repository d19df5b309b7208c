// The parts of OutputFile that do not touch the system: ownership of the
// handle (-1 when there is none) moves with the object, and whoever holds
// it last closes it.
#include "platform/fs_tree.h"

#include <utility>

namespace platform {

OutputFile::OutputFile(std::intptr_t handle, std::filesystem::path path)
    : handle_(handle), path_(std::move(path)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

InputFile::InputFile(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}

InputFile::InputFile(InputFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

InputFile::~InputFile() { close(); }

}  // namespace platform
