// fs_tree.h on Linux.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "platform/fs_tree.h"

namespace platform {

namespace {

std::string osText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  return ::strerror_r(err, buf, sizeof buf);
}

// `err` is taken by value, so the caller's errno is captured before building the text can change
// it.
base::Error pathError(const char* what, const std::filesystem::path& p, int err) {
  return base::errorf("%s %s: %s", what, p.c_str(), osText(err).c_str());
}

// Removes one tree; returns the first errno met (0 when all went).
int removeTreeAt(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, so a link to a folder is unlinked below and its target is never
  // entered. An entry that has already vanished counts as removed.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  int first = 0;
  // Names are gathered before anything is removed so the listing is not
  // read while it changes.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      // Following these two would recurse into the same folder again and up into its parent.
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);
  } else {
    // An unlistable folder leaves `names` empty, yet the rmdir below is still tried; this errno
    // stays the one returned.
    first = errno;
  }
  for (const auto& n : names) {
    const int err = removeTreeAt(path + "/" + n);
    // Later entries are still tried after a failure, but only the first error is kept: results 0,
    // EACCES, EBUSY give EACCES.
    if (first == 0) first = err;
  }
  // After a child has failed, rmdir usually fails too because the folder is not empty; testing
  // `first` keeps that from hiding the real cause.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && first == 0) first = errno;
  return first;
}

}  // namespace

base::Result<std::filesystem::path> systemTempDirectory() {
  const char* t = ::getenv("TMPDIR");
  if (t == nullptr || *t == '\0') return std::filesystem::path("/tmp");
  return std::filesystem::path(t);
}

base::Result<std::filesystem::path> createUniqueDirectory(const std::filesystem::path& parent,
                                                          std::string_view prefix, unsigned mode) {
  std::random_device rd;
  std::filesystem::path candidate;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    candidate = parent / (std::string(prefix) + std::to_string(static_cast<std::uint32_t>(rd())));
    // mkdir tests and creates in one step and fails with EEXIST on any existing entry, even a
    // dangling link. The process umask can still clear bits of `mode`.
    if (::mkdir(candidate.c_str(), static_cast<mode_t>(mode)) == 0) return candidate;
    // Only a taken name is worth another number; a missing parent or a denied permission would
    // fail the same way on each attempt.
    if (errno != EEXIST) return std::unexpected(pathError("não foi possível criar a pasta", candidate, errno));
  }
  return std::unexpected(pathError("não foi possível criar a pasta", candidate, EEXIST));
}

base::Status removeTree(const std::filesystem::path& path) {
  if (const int err = removeTreeAt(path.native()); err != 0)
    return std::unexpected(pathError("não foi possível remover", path, err));
  return {};
}

bool removingFilesInUseIsHarmless() { return true; }

base::Result<OutputFile> OutputFile::createExclusive(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL makes an existing name an error, a symbolic link included, so nothing is truncated or
  // written through a link. O_CLOEXEC keeps the descriptor from programs started with exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(pathError("não foi possível criar", path, errno));
  return OutputFile(fd, path);
}

base::Status OutputFile::write(std::span<const unsigned char> bytes) {
  if (handle_ < 0) return std::unexpected(pathError("não foi possível gravar", path_, EBADF));
  const int fd = static_cast<int>(handle_);
  // write may accept only part: of 10 bytes, a return of 4 leaves 6 for the next pass. EINTR means
  // nothing was taken, so the same bytes are offered again. Empty input succeeds without a system
  // call.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("não foi possível gravar", path_, errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

base::Status OutputFile::sync() {
  if (handle_ < 0) return std::unexpected(pathError("não foi possível gravar", path_, EBADF));
  if (::fsync(static_cast<int>(handle_)) != 0) return std::unexpected(pathError("não foi possível gravar", path_, errno));
  return {};
}

base::Status OutputFile::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  // Cleared before the call, so that even after a failure neither the destructor nor a second
  // close() can hit a number the system has since given to another file.
  handle_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried.
  if (::close(fd) != 0) return std::unexpected(pathError("não foi possível fechar", path_, errno));
  return {};
}

base::Result<OutputFile> createUniqueFile(const std::filesystem::path& dir, std::string_view prefix,
                                          std::string_view suffix, unsigned mode) {
  std::random_device rd;
  std::filesystem::path candidate;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name(prefix);
    name += std::to_string(static_cast<std::uint32_t>(rd()));
    name += suffix;
    candidate = dir / name;
    // The descriptor that claims the name is the one returned, leaving no moment between choosing
    // the name and opening the file.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return OutputFile(fd, candidate);
    if (errno != EEXIST) return std::unexpected(pathError("não foi possível criar", candidate, errno));
  }
  return std::unexpected(pathError("não foi possível criar", candidate, EEXIST));
}

base::Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(pathError("não foi possível abrir", path, errno));
  return InputFile(fd, path);
}

base::Result<std::size_t> InputFile::read(std::span<char> into) {
  if (handle_ < 0) return std::unexpected(pathError("não foi possível ler", path_, EBADF));
  // Repeats only when a signal interrupts the call. A short count is returned as it is, so a
  // caller wanting more must read again until it gets 0.
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(pathError("não foi possível ler", path_, errno));
  }
}

base::Status InputFile::rewind() {
  // A closed file short-circuits before lseek and is reported as EBADF, since errno would then be
  // left over from something else. On success lseek returns the new offset, here 0.
  if (handle_ < 0 || ::lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0)
    return std::unexpected(pathError("não foi possível ler", path_, handle_ < 0 ? EBADF : errno));
  return {};
}

void InputFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

base::Status renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks the target and renames in one step, giving EEXIST when `to` is taken.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    // A file system that cannot refuse by itself: look first, then rename.
    // Only the program's own folders are renamed in, so the gap between the
    // two steps is not a race with strangers.
    if (err == EINVAL || err == ENOSYS) {
      struct stat st;
      // Plain rename would silently replace an existing file, hence the look first; lstat makes a
      // dangling link count as taken too.
      if (::lstat(to.c_str(), &st) == 0) {
        err = EEXIST;
      } else if (::rename(from.c_str(), to.c_str()) == 0) {
        err = 0;
      } else {
        err = errno;
      }
    }
    if (err != 0) {
      return std::unexpected(base::errorf("não foi possível renomear %s para %s: %s", from.c_str(), to.c_str(),
                                          osText(err).c_str()));
    }
  }
  std::filesystem::path folder = to.parent_path();
  // A bare name such as "a.bin" has an empty parent path, which open would reject; its folder is
  // the current one.
  if (folder.empty()) folder = ".";
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already happened, so a folder that cannot be opened or flushed does not turn
  // the result into a failure.
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace platform
