// Threads and open descriptors of the test process, for tests that check a
// component gives back everything it took (Linux: /proc/self).
//
//   const auto before = fixture::settledUsage(3s, 30s);
//   ... start and stop the component ...
//   EXPECT_EQ(fixture::settledUsage(3s, 30s), before);
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>

namespace fixture {

struct Usage {
  std::size_t threads = 0;
  std::size_t fds = 0;
  bool operator==(const Usage&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Usage& u);

Usage usageNow();

// The counts once background threads and connections of libraries (libsrt's
// collector, the sound server's) have settled: unchanged for `quiet`, or
// whatever they are when `timeout` passes.
Usage settledUsage(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);

}  // namespace fixture
