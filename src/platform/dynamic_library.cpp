/*
 * Moves, destruction and table binding in terms of close() and symbol(): a moved-from object holds
 * null, so one object owns each handle and unloads it once.
 */
#include "platform/dynamic_library.h"

#include <utility>

namespace platform {

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), file_(std::move(other.file_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // Overwriting handle_ first would lose the library held so far without unloading it.
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    file_ = std::move(other.file_);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

std::expected<void, MissingExport> DynamicLibrary::bind(std::span<const Export> table) const {
  for (const Export& row : table) {
    auto address = symbol(row.name());
    if (!address) return std::unexpected(MissingExport{row.name(), address.error()});
    row.fill(*address);
  }
  return {};
}

}  // namespace platform
