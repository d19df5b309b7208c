/*
 * Checks how cancellation, deadlines and one-shot events fit together. A CancelSource gives out a
 * std::stop_token that stops by cancel(), by its parent's stop, by its deadline or when the source
 * is destroyed, and the first cause is kept as the reason that stopReason and stopError later read
 * from the token alone. Deadlines are timers in the process-wide TimerService::shared(), so
 * several tests read its pending() count to see that timers are dropped with their owners. The
 * later tests drive a private TimerService and Signal directly, with real threads and short
 * sleeps.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/timer.h"

using namespace std::chrono_literals;
using base::CancelSource;
using base::StopReason;

namespace {

// An upper bound for waits that should end far sooner: reaching it turns a lost wake-up into a
// failed check instead of a test run that never ends.
constexpr auto kHang = 20s;

// Counts how often a token's stop callbacks run.
struct StopCounter {
  // Atomic because a stop callback runs on whichever thread requests the stop, which for a
  // deadline is not the test's own.
  std::atomic<int> n{0};
  struct Bump {
    // A pointer, since the stop_callback keeps its own Bump while the count must stay readable
    // outside; the StopCounter therefore has to outlive the registration.
    std::atomic<int>* n;
    void operator()() const noexcept { n->fetch_add(1); }
  };
};

// Waits (bounded) until the token stops; false if it never did.
bool stopsWithin(const std::stop_token& t, base::Clock::duration limit) {
  // sleepFor returns true when the full time ran and false when the token cut it short, hence the
  // negation.
  return !base::sleepFor(t, limit);
}

}  // namespace

// GCC 12's atomic wait on MinGW can lose a wake-up (no futex there), and
// std::stop_callback waits on it when it is destroyed while its callback
// runs on another thread — every stop-aware wait does that. Taking POSIX
// semaphores instead avoids it; without them the timer tests below hang
// under Wine within a few hundred runs.
TEST(BaseCancel, WindowsBuildTakesStopCallbackSemaphoresFromTheOS) {
#if defined(_WIN32) && defined(__GLIBCXX__)
#if !defined(_GLIBCXX_USE_POSIX_SEMAPHORE) || !_GLIBCXX_USE_POSIX_SEMAPHORE
  FAIL() << "build every Windows target with -D_GLIBCXX_USE_POSIX_SEMAPHORE=1";
#endif
#else
  GTEST_SKIP() << "only the MinGW standard library has the faulty wait";
#endif
}

TEST(BaseCancel, CancelStopsTheTokenWithTheCancellationText) {
  CancelSource op;
  EXPECT_FALSE(op.stopped());
  EXPECT_EQ(op.reason(), StopReason::none);
  EXPECT_EQ(base::stopReason(op.token()), StopReason::none);

  op.cancel();
  // A repeated cancel must be harmless and leave the reason as it was.
  op.cancel();
  EXPECT_TRUE(op.token().stop_requested());
  EXPECT_EQ(op.reason(), StopReason::cancelled);
  EXPECT_EQ(op.error().text, "operação cancelada");
  EXPECT_EQ(base::stopError(op.token()).text, "operação cancelada");
}

TEST(BaseCancel, PlainStopSourceReadsAsCancelled) {
  std::stop_source s;
  EXPECT_EQ(base::stopReason(s.get_token()), StopReason::none);
  s.request_stop();
  EXPECT_EQ(base::stopReason(s.get_token()), StopReason::cancelled);
  EXPECT_EQ(base::stopError(s.get_token()).text, "operação cancelada");
  // A default-constructed token has no stop state at all, so it can never stop and must read as
  // none.
  EXPECT_EQ(base::stopReason(std::stop_token{}), StopReason::none);
}

TEST(BaseCancel, ParentStopReachesEveryDescendantButNotTheOtherWay) {
  std::stop_source root;
  CancelSource child(root.get_token());
  CancelSource grandchild(child.token());
  CancelSource sibling(root.get_token());

  grandchild.cancel();
  EXPECT_FALSE(child.stopped()) << "a child's cancel must not stop its parent";

  root.request_stop();
  EXPECT_TRUE(child.stopped());
  EXPECT_TRUE(sibling.stopped());
  EXPECT_EQ(child.reason(), StopReason::cancelled);
  EXPECT_EQ(sibling.error().text, "operação cancelada");
}

TEST(BaseCancel, ParentAlreadyStoppedGivesAStoppedChild) {
  std::stop_source root;
  root.request_stop();
  CancelSource child(root.get_token(), 1h);
  EXPECT_TRUE(child.stopped());
  EXPECT_EQ(child.reason(), StopReason::cancelled);
  // The count is absolute, so it also relies on earlier tests in the same process having left no
  // timer in the shared service.
  EXPECT_EQ(base::TimerService::shared().pending(), 0u) << "a stopped child needs no timer";
}

TEST(BaseCancel, DeadlineStopsTheTokenWithTheTimeOutText) {
  // Read before the source exists, so the measured time can't come out shorter than the 60 ms
  // deadline through scheduling delays.
  const auto t0 = base::Clock::now();
  CancelSource op(60ms);
  ASSERT_TRUE(stopsWithin(op.token(), kHang));
  EXPECT_GE(base::Clock::now() - t0, 60ms);
  EXPECT_EQ(op.reason(), StopReason::deadline);
  EXPECT_EQ(op.error().text, "tempo esgotado");
  EXPECT_EQ(base::stopReason(op.token()), StopReason::deadline);
  EXPECT_EQ(base::stopError(op.token()).text, "tempo esgotado");
  op.cancel();
  EXPECT_EQ(op.reason(), StopReason::deadline) << "the first reason stays";
}

TEST(BaseCancel, DeadlineAlreadyPassedStopsAtOnce) {
  CancelSource op(base::Clock::now() - 1s);
  EXPECT_TRUE(op.stopped());
  EXPECT_EQ(op.reason(), StopReason::deadline);
}

TEST(BaseCancel, ChildrenOfATimedOutTokenReportTheTimeOut) {
  CancelSource session(40ms);
  CancelSource lookup(session.token());
  // Its own deadline is an hour away, so the stop seen here can only come down from session
  // through lookup, and the reason must arrive as deadline, not as a plain cancellation.
  CancelSource inner(lookup.token(), 1h);
  ASSERT_TRUE(stopsWithin(inner.token(), kHang));
  EXPECT_EQ(lookup.reason(), StopReason::deadline);
  EXPECT_EQ(inner.reason(), StopReason::deadline);
  EXPECT_EQ(base::stopError(inner.token()).text, "tempo esgotado");
}

TEST(BaseCancel, WhicheverComesFirstParentOrDeadline) {
  {
    std::stop_source caller;
    CancelSource op(caller.get_token(), 1h);
    caller.request_stop();
    EXPECT_EQ(op.reason(), StopReason::cancelled);
  }
  {
    std::stop_source caller;
    CancelSource op(caller.get_token(), 30ms);
    ASSERT_TRUE(stopsWithin(op.token(), kHang));
    EXPECT_EQ(op.reason(), StopReason::deadline);
    // A deadline belongs to the child alone: it must not travel up and stop the caller.
    EXPECT_FALSE(caller.stop_requested());
  }
}

TEST(BaseCancel, DestroyingTheOwnerCancelsAndTheDeadlineNeverFiresLater) {
  const auto before = base::TimerService::shared().pending();
  StopCounter counter;
  std::stop_token kept;
  std::optional<std::stop_callback<StopCounter::Bump>> onStop;
  {
    CancelSource op(80ms);
    kept = op.token();
    // Registered on the kept token and declared outside the block, so the callback is still in
    // place when op's destructor requests the stop.
    onStop.emplace(kept, StopCounter::Bump{&counter.n});
    EXPECT_EQ(base::TimerService::shared().pending(), before + 1);
  }
  EXPECT_EQ(base::TimerService::shared().pending(), before) << "the timer outlived its owner";
  EXPECT_TRUE(kept.stop_requested()) << "work holding the token must be told to stop";
  EXPECT_EQ(base::stopReason(kept), StopReason::cancelled);
  std::this_thread::sleep_for(200ms);  // well past the deadline
  EXPECT_EQ(counter.n.load(), 1);
  EXPECT_EQ(base::stopReason(kept), StopReason::cancelled);
}

// Owners destroyed while their deadline fires on the timer thread, and
// parents stopping while children are destroyed: the sanitizers watch for
// use after free, the bounded waits for deadlocks.
TEST(BaseCancel, OwnersDieWhileTheirDeadlinesAndParentsFire) {
  for (int i = 0; i < 150; ++i) {
    std::stop_source parent;
    // Deadlines run from 0 to 600 µs and the pauses below from 0 to 400 µs, to shift which event
    // wins. Round 9 has a 200 µs deadline and a 400 µs pause, so the timer tends to fire first;
    // round 8 has 100 µs and no pause, so destruction races it.
    auto op = std::make_unique<CancelSource>(parent.get_token(), std::chrono::microseconds(i % 7 * 100));
    // Captures only parent, never op, which this thread resets meanwhile. Declared last, the
    // jthread is joined before parent goes away.
    std::jthread stopper([&] { parent.request_stop(); });
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 100));
    op.reset();
  }
  EXPECT_EQ(base::TimerService::shared().pending(), 0u);
}

TEST(BaseCancel, ManyShortLivedDeadlineTokensShareOneTimer) {
  // One per operation must be cheap: thousands in flight at once.
  std::vector<std::unique_ptr<CancelSource>> ops;
  // An hour keeps any of them from firing during the test, so the count must be exactly 5000.
  for (int i = 0; i < 5000; ++i) ops.push_back(std::make_unique<CancelSource>(1h));
  EXPECT_EQ(base::TimerService::shared().pending(), 5000u);
  ops.clear();
  EXPECT_EQ(base::TimerService::shared().pending(), 0u);
}

TEST(BaseCancel, SleepForRunsItsTimeOrEndsWithTheToken) {
  std::stop_source s;
  auto t0 = base::Clock::now();
  EXPECT_TRUE(base::sleepFor(s.get_token(), 50ms));
  EXPECT_GE(base::Clock::now() - t0, 50ms);

  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    s.request_stop();
  });
  t0 = base::Clock::now();
  EXPECT_FALSE(base::sleepFor(s.get_token(), kHang));
  EXPECT_LT(base::Clock::now() - t0, kHang);
  // The stop takes precedence even over a sleep of no length, which would otherwise count as
  // completed.
  EXPECT_FALSE(base::sleepFor(s.get_token(), 0ms)) << "an ended token ends the sleep at once";
  EXPECT_TRUE(base::sleepFor(std::stop_token{}, 1ms));
}

TEST(BaseCancel, FarDeadlinesDoNotOverflow) {
  // Adding the largest duration to the current time would overflow, so deadlineIn has to settle on
  // kNoDeadline.
  EXPECT_EQ(base::deadlineIn(base::Clock::duration::max()), base::kNoDeadline);
  std::stop_source s;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    s.request_stop();
  });
  // Waiting towards Deadline::max() must still wait (not return at once
  // because of an overflowed conversion) and still wake on the stop.
  const auto t0 = base::Clock::now();
  EXPECT_FALSE(base::sleepUntil(s.get_token(), base::kNoDeadline));
  // 25 ms rather than 30, because the stopper may have begun its sleep before t0 was read.
  EXPECT_GE(base::Clock::now() - t0, 25ms);
  // 200 years is about 6.3e18 ns, still below the 9.2e18 a signed 64-bit count holds, so this is a
  // real but very distant deadline that must not wrap into the past.
  CancelSource far(std::chrono::hours(24 * 365 * 200));
  EXPECT_FALSE(far.stopped());
}

TEST(BaseTimerService, FiresInDeadlineOrderAndAnEarlierTimerIsNotHeldUp) {
  base::TimerService service;
  base::Signal late, early;
  std::atomic<bool> earlyFirst{false};
  // Scheduled first so that the service is already heading for the 10 s timer when the 20 ms one
  // arrives and has to shorten its wait.
  service.schedule(base::deadlineIn(10s), [&] { late.close(); });
  service.schedule(base::deadlineIn(20ms), [&] {
    // Stored before early is closed, so the value is set by the time the waiting test thread reads
    // it.
    earlyFirst = !late.isClosed();
    early.close();
  });
  EXPECT_TRUE(early.wait(base::deadlineIn(5s))) << "the thread kept sleeping towards the later timer";
  EXPECT_TRUE(earlyFirst.load());
  EXPECT_EQ(service.pending(), 1u);
}

TEST(BaseTimerService, DestroyingTheServiceJoinsItsThreadWithoutRunningPendingTimers) {
  std::atomic<int> ran{0};
  {
    base::TimerService service;
    service.schedule(base::deadlineIn(1h), [&] { ran++; });
    service.schedule(base::Clock::now(), [&] { ran++; });
    while (service.pending() > 1) std::this_thread::yield();
  }
  // Read only after the block: the loop ends once the due timer has left the count, and the
  // destructor's join makes sure its callback has finished. The one-hour timer must add nothing.
  EXPECT_EQ(ran.load(), 1);
}

TEST(BaseTimerService, CancelWaitsForARunningCallback) {
  base::TimerService service;
  base::Signal entered;
  std::atomic<bool> finished{false};
  auto t = service.schedule(base::Clock::now(), [&] {
    entered.close();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // Without this wait, cancel could remove the timer before it started, and finished would rightly
  // stay false.
  ASSERT_TRUE(entered.wait(base::deadlineIn(kHang)));
  service.cancel(t);
  EXPECT_TRUE(finished.load()) << "cancel returned while the callback still ran";
}

TEST(BaseSignal, CloseOnceWakesEveryWaiter) {
  base::Signal sig;
  EXPECT_FALSE(sig.isClosed());
  std::atomic<int> woke{0};
  {
    std::vector<std::jthread> waiters;
    // wait's bool adds 1 for a close and 0 for a timeout, so a total of 3 means that no waiter ran
    // into its deadline.
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { woke += sig.wait(base::deadlineIn(kHang)); });
    // Gives the waiters time to block. One that starts late still finds the signal closed and
    // returns true, so the result doesn't hang on this pause.
    std::this_thread::sleep_for(30ms);
    sig.close();
    sig.close();
  }
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(sig.isClosed());
  // The deadline is already due, yet a closed signal must win over it.
  EXPECT_TRUE(sig.wait(base::Clock::now()));
}

TEST(BaseSignal, WaitEndsFalseOnDeadlineOrStop) {
  base::Signal sig;
  const auto t0 = base::Clock::now();
  EXPECT_FALSE(sig.wait(base::deadlineIn(40ms)));
  EXPECT_GE(base::Clock::now() - t0, 40ms);

  std::stop_source s;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    s.request_stop();
  });
  EXPECT_FALSE(sig.wait(s.get_token(), base::deadlineIn(kHang)));
  // Shows that the wait ended through the stop and not by using up its deadline.
  EXPECT_TRUE(s.stop_requested());

  sig.close();
  EXPECT_TRUE(sig.wait(s.get_token())) << "an event that happened is reported, stop or not";
}
