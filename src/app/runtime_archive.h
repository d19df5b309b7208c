// The runtime archive: the zip compiled into the executable that holds
// everything the program needs beside itself (FFmpeg, libVLC, libopus, libsrt,
// the logo, the licence texts). Each start extracts it into a fresh runtime
// directory in the temporary folder; the program removes that directory when
// the program ends.
//
// The embedded bytes themselves are reached through runtime_archive_data.h,
// which only programs (and the test that checks the embedding) include, so
// that nothing else has to link the archive.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.h"
#include "platform/zip_reader.h"

namespace app {

inline constexpr std::string_view kRuntimeDirPrefix = "Sonvale-DIVadir-";
inline constexpr const char* kInvalidArchiveEntry = "arquivo inválido no pacote portátil";

// Extracts archive into a new directory "Sonvale-DIVadir-<random number>"
// (mode 0700) inside tempParent and returns its path. On any failure nothing
// is left behind: the half-written directory is removed and the first error
// is returned.
base::Result<std::filesystem::path> unpackRuntime(std::span<const unsigned char> archive,
                                                  const std::filesystem::path& tempParent);

// Writes one archive entry below dir: parents are created (mode 0700) as
// needed, the file itself is created exclusively (mode 0600). Entries whose
// name is not a plain relative path, or that are not regular files, are
// refused with kInvalidArchiveEntry before anything is written.
base::Status unpackFile(const std::filesystem::path& dir, const platform::ZipEntry& entry);

}  // namespace app
