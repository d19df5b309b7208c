// File-system trees the program owns: the runtime directory and what is
// extracted into it. The operations are the few that need care on both
// platforms — owner-only modes, exclusive creation, unique names in a shared
// temporary folder, removal that keeps going past a locked file — and report
// failures with the operating system's own text after the path. Missing
// parent folders are made with createDirectories (paths.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.h"

namespace platform {

// The folder for temporary files: GetTempPathW on Windows; $TMPDIR, or /tmp
// when it is unset or empty, elsewhere.
base::Result<std::filesystem::path> systemTempDirectory();

// Creates a new directory named prefix followed by a random decimal number
// inside parent, with the given mode (ignored on Windows, where the new
// directory inherits the parent's access list). The creation itself is the
// uniqueness test, so two processes racing for a name cannot share one; a
// taken name is retried with a new number.
base::Result<std::filesystem::path> createUniqueDirectory(const std::filesystem::path& parent,
                                                          std::string_view prefix, unsigned mode);

// Removes path and everything below it without following symbolic links or
// junctions. It keeps going past entries it cannot remove and reports the
// first failure; a path that does not exist is not a failure.
base::Status removeTree(const std::filesystem::path& path);

// Whether removing a file that is still in use (a running program, a loaded
// library, an open file) leaves its users unharmed. POSIX: yes, the name
// goes and the file lives on until its last user lets go. Windows: no, such
// a file cannot be deleted at all, and removing its neighbours could pull
// files from under a task about to load them.
bool removingFilesInUseIsHarmless();

// A file opened for writing only, which did not exist before.
class OutputFile {
 public:
  // Fails with the system's "file exists" text when path is already taken.
  static base::Result<OutputFile> createExclusive(const std::filesystem::path& path, unsigned mode);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // closes without reporting; call close() to hear about it

  // Writes all of bytes.
  base::Status write(std::span<const unsigned char> bytes);
  // Forces what was written to the disk (fsync / FlushFileBuffers), for a
  // file that is about to take the place of another.
  base::Status sync();
  // Closes the file; a second call does nothing.
  base::Status close();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend base::Result<OutputFile> createUniqueFile(const std::filesystem::path&, std::string_view,
                                                   std::string_view, unsigned);
  OutputFile(std::intptr_t handle, std::filesystem::path path);
  std::intptr_t handle_ = -1;  // fd, or HANDLE on Windows; -1 when closed
  std::filesystem::path path_;
};

// A new file named prefix, a random decimal number and suffix inside dir
// ("sonvale-" + n + ".exe"), opened for writing. As with
// createUniqueDirectory, the creation is the uniqueness test; a taken name
// is retried with a new number. `mode` as for OutputFile::createExclusive.
base::Result<OutputFile> createUniqueFile(const std::filesystem::path& dir, std::string_view prefix,
                                          std::string_view suffix, unsigned mode);

// A file opened for reading from its start. On Windows others may still
// read it (and a running program may be the file read).
class InputFile {
 public:
  static base::Result<InputFile> open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Up to into.size() bytes; 0 at the end of the file.
  base::Result<std::size_t> read(std::span<char> into);
  // Back to the first byte.
  base::Status rewind();
  void close();

 private:
  InputFile(std::intptr_t handle, std::filesystem::path path);
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
};

// Renames `from` to `to` in one step, refusing to replace a file that
// already has the name `to` (the error is then the system's "file exists").
// Both names are in the same folder or at least on the same volume. On
// Linux the folder of `to` is flushed afterwards, so the new name survives a
// power cut.
base::Status renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
