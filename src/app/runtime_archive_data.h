// The runtime archive as built into the executable.
//
// The bytes are placed by the assembler (.incbin) in the static library
// divadir_runtime_archive_data; a target that includes this header must link
// that library. Everything is inline here so that the app library itself
// never refers to the archive symbols.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"
#include "app/runtime_archive.h"
#include "platform/fs_tree.h"

extern "C" {
extern const unsigned char divadir_runtime_archive_start[];
extern const unsigned char divadir_runtime_archive_end[];
}

namespace app {

inline std::span<const unsigned char> runtimeArchiveBytes() {
  const auto begin = reinterpret_cast<std::uintptr_t>(divadir_runtime_archive_start);
  const auto end = reinterpret_cast<std::uintptr_t>(divadir_runtime_archive_end);
  return {divadir_runtime_archive_start, static_cast<std::size_t>(end - begin)};
}

// Extracts the built-in archive into a new runtime directory in the system's
// temporary folder and returns that directory.
inline base::Result<std::filesystem::path> unpackRuntime() {
  auto temp = platform::systemTempDirectory();
  if (!temp) return std::unexpected(temp.error());
  return unpackRuntime(runtimeArchiveBytes(), *temp);
}

}  // namespace app
