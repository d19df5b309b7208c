// Where per-user files live and how they are written safely.
//
// Everything here speaks std::filesystem::path so that Windows names keep
// their UTF-16 form end to end; texts that come from the environment are
// also offered as UTF-8 for callers that treat them as ordinary text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// Value of an environment variable as UTF-8; empty when unset.
std::string environmentVariable(std::string_view name);

// Same value as a path, without a round trip through UTF-8 on Windows.
std::filesystem::path environmentPath(std::string_view name);

// Sets (UTF-8 value) or removes an environment variable of this process, for
// the child processes and libraries that read it. False when the system refuses.
bool setEnvironmentVariable(std::string_view name, std::string_view value);
bool unsetEnvironmentVariable(std::string_view name);

// The operating system's per-user configuration directory: the roaming
// application-data folder on Windows, the XDG config home on Linux
// ($XDG_CONFIG_HOME when absolute, else $HOME/.config). Empty when the
// system does not know one.
std::filesystem::path userConfigHome();

// Creates `dir` and its missing parents. On POSIX new directories get
// `mode` (less the umask); Windows has no such bits and ignores it.
// An existing directory is success.
base::Status createDirectories(const std::filesystem::path& dir, unsigned mode = 0755);

// Replacing a file so that a crash or power cut at any moment leaves either
// the old file or the new one, never a truncated mix.
//
// The work is split in two steps so callers (and tests) can see the state
// between them: stageFile writes the complete new content to a fresh
// temporary file beside the target and forces it to disk; commitStagedFile
// moves it over the target in one atomic step and makes the move durable.
// A temporary file left behind by a crash between the steps is never reused
// (each stage creates a new name), so it cannot spoil a later save.
struct StagedFile {
  std::filesystem::path temp;
  std::filesystem::path target;
};

// Who may read a replaced file besides its owner.
enum class FileReach {
  asBefore,   // the existing file's permission bits are kept
  ownerOnly,  // POSIX: group and other bits cleared, whatever the file had (it holds a secret)
};

// Writes `content` to a new temporary file in the target's directory and
// flushes it to disk. New files get `mode` on POSIX (less the umask); when the
// target already exists its permission bits are kept instead, less the
// group's and others' with FileReach::ownerOnly. The temporary file never
// has more bits than the file it becomes.
base::Result<StagedFile> stageFile(const std::filesystem::path& target, std::string_view content,
                                   unsigned mode = 0644, FileReach reach = FileReach::asBefore);

// Atomically replaces the target with the staged file and flushes the
// directory entry (Linux) or writes through (Windows).
base::Status commitStagedFile(const StagedFile& staged);

// Removes a staged file that will not be committed. Errors are ignored.
void discardStagedFile(const StagedFile& staged);

// Temporaries that stageFile made for `target` and that were never committed
// or discarded — their process was killed mid-save — are removed here: only
// names of exactly stageFile's form (".<name>.tmp-<pid>-<count>-<8 hex>"),
// only regular files, and only those last written at least `olderThan` ago.
// A writer of ours holds its temporary for the moments between creating it
// and renaming it, and every write moves its time on, so one that old has
// no writer left; another instance saving at this very moment is never
// disturbed. Errors are ignored (the next save tries again).
void removeStaleStagedFiles(const std::filesystem::path& target, std::chrono::seconds olderThan);
inline constexpr std::chrono::seconds kStaleStagedAge{600};

// removeStaleStagedFiles (kStaleStagedAge), stageFile + commitStagedFile; the
// temporary file is removed on failure.
base::Status replaceFile(const std::filesystem::path& target, std::string_view content,
                         unsigned mode = 0644, FileReach reach = FileReach::asBefore);

// A file opened for appending and shared with other writers (other handles in
// this process or in other processes): every write lands at the end of the
// file as it is at that moment, whoever else is writing. Moving only.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens (creating with `mode` on POSIX if missing) for writing at the end.
  static base::Result<AppendFile> open(const std::filesystem::path& file, unsigned mode = 0644);

  bool isOpen() const { return handle_ != kNoHandle; }
  explicit operator bool() const { return isOpen(); }

  // Writes all of `data`, in a single system call whenever the system takes it
  // whole, so that lines of concurrent writers do not interleave.
  base::Status write(std::string_view data);

  void close();

 private:
  static constexpr intptr_t kNoHandle = -1;
  explicit AppendFile(intptr_t handle) : handle_(handle) {}
  // A POSIX file descriptor or a Windows HANDLE, per platform.
  intptr_t handle_ = kNoHandle;
};

}  // namespace platform
