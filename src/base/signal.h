// Signal: an event that happens once — "the reader task has ended", "the
// earlier session released the device". close() may be called any number of
// times by anyone; waiters wake on the first.
//
//   base::Signal done;
//   std::jthread reader([&] { ...; done.close(); });
//   if (!done.wait(base::deadlineIn(3s))) log("still running");
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/cancel.h"

namespace base {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Idempotent; wakes every waiter.
  void close();

  bool isClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // True when the signal is (or becomes) closed before the deadline; false
  // when the deadline passes or the token stops first. A signal that is
  // already closed returns true even if the token has stopped.
  bool wait(Deadline deadline = kNoDeadline) const;
  bool wait(const std::stop_token& token, Deadline deadline = kNoDeadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::atomic<bool> closed_{false};
};

}  // namespace base
