#include "base/signal.h"

namespace base {

void Signal::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  }
  cv_.notify_all();
}

bool Signal::wait(Deadline deadline) const { return wait(std::stop_token{}, deadline); }

bool Signal::wait(const std::stop_token& token, Deadline deadline) const {
  // An event that already happened is reported as such, stop or not: a
  // caller waiting for a task's end wants to know that it has ended.
  if (isClosed()) return true;
  std::unique_lock lock(mu_);
  detail::waitUntil(cv_, lock, token, deadline, [&] { return isClosed(); });
  return isClosed();
}

}  // namespace base
