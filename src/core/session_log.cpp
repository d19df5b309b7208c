#include "core/session_log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <string>

#include "base/clock.h"
#include "core/config.h"

namespace core {

std::string sessionHeader(std::chrono::system_clock::time_point when) {
  return "\n[" + base::rfc3339Local(std::chrono::system_clock::to_time_t(when)) + "] --- sessão ---\n";
}

bool SessionLog::write(std::string_view text) {
  if (!file_.isOpen()) return false;
  return file_.write(text).has_value();
}

bool SessionLog::printf(const char* fmt, ...) {
  if (!file_.isOpen()) return false;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return false;
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, again);
  va_end(again);
  text.resize(static_cast<size_t>(n));
  return write(text);
}

SessionLog openLog() { return openLogIn(configDir()); }

namespace {

// At an opening, a full log becomes divadir.log.1 (replacing the older one)
// and a fresh divadir.log begins. Writers of this process take turns here,
// so two of them never both move a full file and one of them the new one.
// A move that fails (another program holds the older file) leaves the log
// growing until the next opening tries again.
void rotateIfFull(const std::filesystem::path& log) {
  static std::mutex turn;
  std::lock_guard lock(turn);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(log, ec);
  if (ec || size < kLogRotateBytes) return;
  std::filesystem::path older = log;
  older += ".1";
  std::filesystem::remove(older, ec);
  std::filesystem::rename(log, older, ec);
}

}  // namespace

SessionLog openLogIn(const std::filesystem::path& dir) {
  (void)platform::createDirectories(dir, 0755);
  rotateIfFull(dir / "divadir.log");
  auto file = platform::AppendFile::open(dir / "divadir.log", 0644);
  if (!file) return SessionLog();
  SessionLog log(std::move(*file));
  log.write(sessionHeader(std::chrono::system_clock::now()));
  return log;
}

}  // namespace core
