// paths.h on Linux.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

#include "platform/paths.h"

namespace platform {

namespace {

std::string osText(int err) { return strerror(err); }

base::Error pathError(const char* what, const std::filesystem::path& p, int err) {
  return base::errorf("%s %s: %s", what, p.c_str(), osText(err).c_str());
}

// Writes everything, resuming after signals and short writes.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// A name nobody else is using: the process id keeps instances apart, the
// counter keeps calls in this process apart, the random part avoids a clash
// with a leftover from an earlier process that had the same id.
std::filesystem::path tempNameFor(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u-%08llx", static_cast<long>(::getpid()),
                counter.fetch_add(1), static_cast<unsigned long long>(rng() & 0xffffffffULL));
  std::string name = "." + target.filename().string() + suffix;
  return target.parent_path() / name;
}

int makeDirectories(const std::filesystem::path& dir, unsigned mode) {
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return 0;
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return ENOTDIR;
  }
  if (err != ENOENT) return err;
  const auto parent = dir.parent_path();
  if (parent.empty() || parent == dir) return err;
  if (int perr = makeDirectories(parent, mode); perr != 0) return perr;
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return 0;
  err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return ENOTDIR;
  }
  return err;
}

}  // namespace

std::string environmentVariable(std::string_view name) {
  const std::string key(name);
  const char* v = ::getenv(key.c_str());
  return v ? std::string(v) : std::string();
}

std::filesystem::path environmentPath(std::string_view name) {
  return std::filesystem::path(environmentVariable(name));
}

bool setEnvironmentVariable(std::string_view name, std::string_view value) {
  const std::string key(name), val(value);
  return ::setenv(key.c_str(), val.c_str(), 1) == 0;
}

bool unsetEnvironmentVariable(std::string_view name) {
  const std::string key(name);
  return ::unsetenv(key.c_str()) == 0;
}

std::filesystem::path userConfigHome() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is skipped.
  std::filesystem::path xdg = environmentPath("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.is_absolute()) return xdg;
  std::filesystem::path home = environmentPath("HOME");
  if (!home.empty()) return home / ".config";
  return {};
}

base::Status createDirectories(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  if (int err = makeDirectories(dir, mode); err != 0)
    return std::unexpected(pathError("não foi possível criar a pasta", dir, err));
  return {};
}

base::Result<StagedFile> stageFile(const std::filesystem::path& target, std::string_view content,
                                   unsigned mode, FileReach reach) {
  // Keep the permissions someone chose for the existing file, as writing it
  // in place would have.
  mode_t perm = static_cast<mode_t>(mode);
  bool keepExisting = false;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    perm = st.st_mode & 07777;
    keepExisting = true;
  }
  // A file that holds a secret: nobody else reads it, not even for the
  // moments the temporary exists.
  if (reach == FileReach::ownerOnly) perm &= static_cast<mode_t>(~077);

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = tempNameFor(target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(pathError("não foi possível criar", temp, errno));

  // The umask may have cut bits the existing file had; failing to restore
  // them is no reason to lose the save.
  if (keepExisting) (void)::fchmod(fd, perm);
  int err = writeAll(fd, content);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(pathError("não foi possível gravar", temp, err));
  }
  return StagedFile{temp, target};
}

base::Status commitStagedFile(const StagedFile& staged) {
  if (::rename(staged.temp.c_str(), staged.target.c_str()) != 0)
    return std::unexpected(pathError("não foi possível substituir", staged.target, errno));
  // The rename is only durable once the directory itself reaches the disk.
  std::filesystem::path dir = staged.target.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // Some file systems cannot sync a directory; the file is in place anyway.
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void discardStagedFile(const StagedFile& staged) { ::unlink(staged.temp.c_str()); }

base::Result<AppendFile> AppendFile::open(const std::filesystem::path& file, unsigned mode) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(pathError("não foi possível abrir", file, errno));
  return AppendFile(fd);
}

base::Status AppendFile::write(std::string_view data) {
  if (!isOpen()) return base::fail("arquivo não está aberto");
  if (int err = writeAll(static_cast<int>(handle_), data); err != 0)
    return base::fail(osText(err));
  return {};
}

void AppendFile::close() {
  if (handle_ != kNoHandle) {
    ::close(static_cast<int>(handle_));
    handle_ = kNoHandle;
  }
}

}  // namespace platform
