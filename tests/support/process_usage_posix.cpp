/*
 * Counts the entries the kernel keeps under /proc/self, one for each thread and each open
 * descriptor, and polls them until they hold still. A change in either number restarts the quiet
 * period.
 */
#include "support/process_usage.h"

#include <filesystem>
#include <system_error>
#include <thread>

namespace fixture {

namespace {

// An error ends the count instead of throwing; a folder that cannot be opened gives 0.
std::size_t entriesIn(const char* dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Usage& u) {
  return os << u.threads << " threads, " << u.fds << " descriptors";
}

// The descriptor count includes the one the listing itself holds open, equally in each sample.
Usage usageNow() { return {entriesIn("/proc/self/task"), entriesIn("/proc/self/fd")}; }

Usage settledUsage(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  Usage last = usageNow();
  auto since = Clock::now();
  // A timeout of 0 skips the loop and returns the first sample.
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Usage now = usageNow();
    if (!(now == last)) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= quiet) {
      break;
    }
  }
  return last;
}

}  // namespace fixture
