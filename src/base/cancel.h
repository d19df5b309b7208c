// Cancellation: std::stop_token is the currency every task accepts; this
// header adds what the bare standard types lack — tokens derived from a
// parent, tokens that end at a deadline, telling a time-out from a
// cancellation, and sleeping that a stop cuts short.
//
//   base::CancelSource op(sessionToken, 2s);   // ends with the session or after 2 s
//   auto r = answers.receive(op.token());
//   if (!r) return std::unexpected(op.error());  // "tempo esgotado" / "operação cancelada"
//
// A CancelSource owns its stop_source: destroying it stops its token, so work
// that was handed the token never outlives the operation that started it.
//
// Windows: the build defines _GLIBCXX_USE_POSIX_SEMAPHORE=1. GCC 12's MinGW
// library otherwise waits on a std::atomic wait that can lose its wake-up,
// and std::stop_callback's destructor uses it whenever the callback runs on
// another thread at that moment — a rare, permanent hang in any stop-aware
// wait. (The same fault remains in std::atomic::wait, std::latch and
// std::barrier: do not use them.)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// "Wait without a time limit" for every Deadline parameter.
inline constexpr Deadline kNoDeadline = Deadline::max();

// now + d, saturating at kNoDeadline instead of overflowing (d itself must
// fit Clock::duration: pass Clock::duration::max(), not hours::max()).
Deadline deadlineIn(Clock::duration d);

// Why a token ended.
enum class StopReason {
  none,       // still running
  cancelled,  // someone asked it to stop (or its owner went away)
  deadline,   // its deadline passed, its own or an ancestor's
};

// The texts operations return when their token ends.
inline constexpr const char* kCancelledText = "operação cancelada";
inline constexpr const char* kDeadlineText = "tempo esgotado";

Error cancelledError();
Error deadlineError();
Error stopError(StopReason reason);  // none reads as cancelled

// Why any token ended: `deadline` while the CancelSource whose deadline ended
// it (or ended an ancestor it was derived from) is still alive; `cancelled`
// for every other stopped token, including plain std::stop_source ones;
// `none` while the token still runs.
StopReason stopReason(const std::stop_token& token);

// "The token's own error": deadlineError() or cancelledError() by
// stopReason(token). Meant for a token that has ended.
Error stopError(const std::stop_token& token);

// Sleeps for d, or until the token stops. Returns false when the token ended
// (before or during the sleep), true when the full time passed.
bool sleepFor(const std::stop_token& token, Clock::duration d);
bool sleepUntil(const std::stop_token& token, Deadline deadline);

// An owned stop source, optionally linked to a parent token and/or a
// deadline, that remembers why it stopped. Neither copyable nor movable
// (callbacks point at it); hold it by value or in a unique_ptr.
class CancelSource {
 public:
  CancelSource();                                     // stops only by cancel()
  explicit CancelSource(std::stop_token parent);      // also when parent stops
  explicit CancelSource(Clock::duration timeout);     // also after timeout
  explicit CancelSource(Deadline deadline);           // also at deadline
  CancelSource(std::stop_token parent, Clock::duration timeout);
  CancelSource(std::stop_token parent, Deadline deadline);

  // Cancels the token (if it still runs) and drops the links, so the
  // deadline never fires afterwards. Deadlines run on TimerService::shared()
  // (base/timer.h), so no CancelSource with a deadline may itself have
  // static storage duration.
  ~CancelSource();

  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  std::stop_token token() const noexcept { return source_.get_token(); }

  // Stops the token with reason `cancelled`; no effect once stopped.
  void cancel() noexcept { end(StopReason::cancelled); }

  bool stopped() const noexcept { return source_.stop_requested(); }

  // A parent that ended by its deadline passes `deadline` on; a parent that
  // was cancelled passes `cancelled`.
  StopReason reason() const noexcept { return reason_.load(std::memory_order_acquire); }

  // The token's error by reason(); only meaningful once stopped().
  Error error() const { return stopError(reason()); }

  Deadline deadline() const noexcept { return deadline_; }

 private:
  struct ParentStopped {
    CancelSource* self;
    void operator()() const noexcept;
  };

  void link(std::stop_token parent, Deadline deadline);
  void end(StopReason why) noexcept;

  std::stop_source source_;
  std::atomic<StopReason> reason_{StopReason::none};
  std::atomic<bool> registered_{false};
  std::stop_token parent_;
  Deadline deadline_ = kNoDeadline;
  std::uint64_t timer_ = 0;  // TimerService sequence number, 0 when none
  std::optional<std::stop_callback<ParentStopped>> parentLink_;
};

namespace detail {

enum class WaitEnd { ready, stopped, timedOut };

// Long waits are cut into slices: the library converts steady time points to
// the system clock on some platforms, which overflows near Deadline::max().
inline constexpr auto kMaxWaitSlice = std::chrono::hours(24);

// Waits on cv (lock held) until ready() holds, the token stops or the
// deadline passes. A stopped token wins over a ready condition so that an
// operation told to stop does nothing; a passed deadline does not stop an
// operation that can complete without waiting.
template <class Lock, class Ready>
WaitEnd waitUntil(std::condition_variable_any& cv, Lock& lock, const std::stop_token& token,
                  Deadline deadline, Ready ready) {
  for (;;) {
    if (token.stop_requested()) return WaitEnd::stopped;
    if (ready()) return WaitEnd::ready;
    const Deadline now = Clock::now();
    if (now >= deadline) return WaitEnd::timedOut;
    const Deadline until = (deadline - now > kMaxWaitSlice) ? now + kMaxWaitSlice : deadline;
    cv.wait_until(lock, token, until, ready);
  }
}

}  // namespace detail

}  // namespace base
