// divadir.log: the append-only diagnostic file. Every writer opens it on its
// own, and every opening starts with a header line of its own, so entries of
// different tasks can be told apart even when they follow each other closely.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace core {

class SessionLog {
 public:
  SessionLog() = default;  // no file: writes are skipped
  SessionLog(SessionLog&&) noexcept = default;
  SessionLog& operator=(SessionLog&&) noexcept = default;
  ~SessionLog() = default;  // closes the file

  bool isOpen() const { return file_.isOpen(); }
  explicit operator bool() const { return isOpen(); }

  // Appends `text` at the end of the file in one write. False when there is no
  // file or the write failed (a writer has nothing to do about that).
  bool write(std::string_view text);
  bool printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  void close() { file_.close(); }

 private:
  friend SessionLog openLogIn(const std::filesystem::path& dir);
  explicit SessionLog(platform::AppendFile file) : file_(std::move(file)) {}
  platform::AppendFile file_;
};

// The size at which an opening starts a new divadir.log, keeping the full
// one as divadir.log.1 (and only that one): a station that runs for months
// with a link retrying every kRetryPause (link_runner.h) must not fill its disk.
inline constexpr std::uintmax_t kLogRotateBytes = 1024 * 1024;

// openLog: creates the configuration directory if missing, moves a
// divadir.log of kLogRotateBytes or more to divadir.log.1, opens divadir.log
// for appending and writes "\n[<local time>] --- sessão ---\n". Returns a
// closed log when the file cannot be opened.
SessionLog openLog();
// The same with divadir.log in `dir`.
SessionLog openLogIn(const std::filesystem::path& dir);

// The header line an opening at `when` writes (RFC 3339 local time, whole
// seconds, "Z" when the local offset is zero).
std::string sessionHeader(std::chrono::system_clock::time_point when);

}  // namespace core
