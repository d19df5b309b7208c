/*
 * Turns cancellation and time limits into one stop token and remembers which of them ended it. A
 * CancelSource ends when its parent stops, its deadline passes or it is destroyed, and the first
 * of these fixes the reason. Deadlines run on one shared timer thread, started by the first timer.
 * A stop token carries no reason, so those ended by a deadline are listed in a locked registry
 * that stopReason searches.
 */
#include "base/cancel.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/timer.h"

namespace base {

namespace {

// Tokens that ended by a deadline, while their CancelSource lives. Only ended
// tokens are listed, so the list stays as short as the number of operations
// that are timing out right now.
struct DeadlineRegistry {
  std::mutex mu;
  std::vector<std::stop_token> ended;
};

DeadlineRegistry& registry() {
  static DeadlineRegistry r;
  return r;
}

void registerDeadline(const std::stop_token& token) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.ended.push_back(token);
}

void unregisterDeadline(const std::stop_token& token) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Tokens are equal when they share one stop state, so a copy finds the entry too.
  auto it = std::find(r.ended.begin(), r.ended.end(), token);
  if (it != r.ended.end()) r.ended.erase(it);
}

}  // namespace

Deadline deadlineIn(Clock::duration d) {
  const Deadline now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  // Compared as a difference, so now + d is never formed past kNoDeadline.
  if (d >= kNoDeadline - now) return kNoDeadline;
  return now + d;
}

Error cancelledError() { return Error(kCancelledText); }
Error deadlineError() { return Error(kDeadlineText); }

Error stopError(StopReason reason) {
  return reason == StopReason::deadline ? deadlineError() : cancelledError();
}

// Once its CancelSource is destroyed, a token ended by a deadline reads as cancelled, because the
// destructor takes it off the list; ask while the source lives.
StopReason stopReason(const std::stop_token& token) {
  if (!token.stop_requested()) return StopReason::none;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const bool byDeadline = std::find(r.ended.begin(), r.ended.end(), token) != r.ended.end();
  return byDeadline ? StopReason::deadline : StopReason::cancelled;
}

Error stopError(const std::stop_token& token) { return stopError(stopReason(token)); }

bool sleepUntil(const std::stop_token& token, Deadline deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so true means the full time passed without a stop.
  return detail::waitUntil(cv, lock, token, deadline, [] { return false; }) ==
         detail::WaitEnd::timedOut;
}

bool sleepFor(const std::stop_token& token, Clock::duration d) {
  return sleepUntil(token, deadlineIn(d));
}

// ---- TimerService ----------------------------------------------------------

TimerService::~TimerService() {
  if (thread_.joinable()) {
    thread_.request_stop();
    {
      // Taking the lock orders the stop before the thread's next wait.
      std::lock_guard lock(mu_);
    }
    cv_.notify_all();
    thread_.join();
  }
}

TimerService& TimerService::shared() {
  static TimerService service;
  return service;
}

TimerService::Timer TimerService::schedule(Deadline at, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  const Timer t{at, nextSeq_++};
  // Only a new front timer shortens the thread's wait; later ones are found as the loop comes
  // round. With equal deadlines seq decides, so the one scheduled first runs first.
  const bool earliest = timers_.empty() || Key{at, t.seq} < timers_.begin()->first;
  timers_.emplace(Key{at, t.seq}, std::move(fn));
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } else if (earliest) {
    lock.unlock();
    cv_.notify_all();
  }
  return t;
}

// On return the function is neither running nor going to run, so what it uses may be destroyed.
// The exception is a call from the timer thread itself, where waiting for the running function
// would never end.
void TimerService::cancel(const Timer& timer) {
  std::unique_lock lock(mu_);
  if (timers_.erase(Key{timer.at, timer.seq}) > 0) return;
  if (thread_.get_id() == std::this_thread::get_id()) return;
  doneCv_.wait(lock, [&] { return running_ != timer.seq; });
}

std::size_t TimerService::pending() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void TimerService::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      cv_.wait(lock, stop, [&] { return !timers_.empty(); });
      continue;
    }
    const Deadline next = timers_.begin()->first.first;
    const Deadline now = Clock::now();
    if (now < next) {
      const Deadline until = (next - now > detail::kMaxWaitSlice) ? now + detail::kMaxWaitSlice : next;
      // Wake early when an earlier timer arrives (it becomes begin()).
      cv_.wait_until(lock, stop, until, [&] {
        return timers_.empty() || timers_.begin()->first.first < next;
      });
      continue;
    }
    auto node = timers_.extract(timers_.begin());
    // Set under the same lock that removes the timer, so cancel finds it either listed or running.
    running_ = node.key().second;
    lock.unlock();
    node.mapped()();
    // Destroys the function and its captures before running_ is cleared, so a waiting cancel
    // outlasts them too.
    node = {};
    lock.lock();
    running_ = 0;
    doneCv_.notify_all();
  }
}

// ---- CancelSource ------------------------------------------------------------

CancelSource::CancelSource() = default;

CancelSource::CancelSource(std::stop_token parent) { link(std::move(parent), kNoDeadline); }

CancelSource::CancelSource(Clock::duration timeout) { link({}, deadlineIn(timeout)); }

CancelSource::CancelSource(Deadline deadline) { link({}, deadline); }

CancelSource::CancelSource(std::stop_token parent, Clock::duration timeout) {
  link(std::move(parent), deadlineIn(timeout));
}

CancelSource::CancelSource(std::stop_token parent, Deadline deadline) {
  link(std::move(parent), deadline);
}

void CancelSource::link(std::stop_token parent, Deadline deadline) {
  deadline_ = deadline;
  if (parent.stop_possible()) {
    parent_ = std::move(parent);
    // Runs at once, in this thread, if the parent has already stopped.
    parentLink_.emplace(parent_, ParentStopped{this});
  }
  if (deadline == kNoDeadline || stopped()) return;
  // A timeout of 0 makes the deadline the current time, so the source ends here without a timer.
  if (Clock::now() >= deadline) {
    end(StopReason::deadline);
    return;
  }
  timer_ = TimerService::shared().schedule(deadline, [this] { end(StopReason::deadline); }).seq;
}

CancelSource::~CancelSource() {
  // Unlink first: both waits return only once a callback that is running
  // right now on another thread has finished with this object.
  if (timer_ != 0) TimerService::shared().cancel({deadline_, timer_});
  parentLink_.reset();
  // Tokens that outlive the source see a stop; no effect if it has already ended.
  end(StopReason::cancelled);
  if (registered_.load(std::memory_order_acquire)) unregisterDeadline(source_.get_token());
}

void CancelSource::ParentStopped::operator()() const noexcept {
  self->end(stopReason(self->parent_) == StopReason::deadline ? StopReason::deadline
                                                              : StopReason::cancelled);
}

void CancelSource::end(StopReason why) noexcept {
  StopReason expected = StopReason::none;
  // Parent, timer and destructor can race here; the first sets the reason and the others return.
  if (!reason_.compare_exchange_strong(expected, why, std::memory_order_acq_rel)) return;
  // Listed before the stop becomes visible, so whoever sees the token stopped
  // also finds why.
  if (why == StopReason::deadline) {
    registerDeadline(source_.get_token());
    registered_.store(true, std::memory_order_release);
  }
  // Runs linked children's callbacks in this thread, and they search the registry, so its lock
  // must be free by now.
  source_.request_stop();
}

}  // namespace base
