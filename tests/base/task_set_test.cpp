// The task set: every task joined on every way out, ended signals that close
// however a body returns, and finished tasks joined when the next one starts.
#include "base/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/scope_exit.h"
#include "base/signal.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kHang = 20s;

// The bodies return only once their token is set, so the inner block can end only if the
// destructor requests the stop before it joins. `finished` is declared outside because the tasks
// use it until that join.
TEST(BaseTaskSet, DestructorStopsAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  {
    base::TaskSet tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.start([&](std::stop_token token) {
        while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
        finished.fetch_add(1);
      });
    }
    EXPECT_EQ(tasks.size(), 3u);
  }
  EXPECT_EQ(finished.load(), 3);
}

TEST(BaseTaskSet, EachTaskHasItsOwnStopAndEndedSignal) {
  base::TaskSet tasks;
  const auto first = tasks.start([](std::stop_token token) {
    while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  const auto second = tasks.start([](std::stop_token token) {
    while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  first.stop.request_stop();
  EXPECT_TRUE(first.ended->wait(base::deadlineIn(kHang)));
  // Has to run out its 50 ms to pass, as the second body is still looping.
  EXPECT_FALSE(second.ended->wait(base::deadlineIn(50ms))) << "stopping one task stops no other";
  // False although the first task has ended: waitEnded needs all of them.
  EXPECT_FALSE(tasks.waitEnded(base::deadlineIn(10ms)));
  tasks.requestStop();
  EXPECT_TRUE(tasks.waitEnded(base::deadlineIn(kHang)));
}

TEST(BaseTaskSet, FinishedTasksAreJoinedWhenTheNextStarts) {
  base::TaskSet tasks;
  for (int i = 0; i < 50; ++i) {
    const auto t = tasks.start([](std::stop_token) {});
    // Makes sure this task is over before the next start, which is when it gets joined. Without
    // the wait, the final count would depend on timing.
    ASSERT_TRUE(t.ended->wait(base::deadlineIn(kHang)));
  }
  // One may remain, because no later start came to join the last task.
  EXPECT_LE(tasks.size(), 1u) << "a link started and stopped all day must not pile up threads";
}

TEST(BaseTaskSet, EndedClosesWhenTheBodyThrows) {
  base::TaskSet tasks;
  // An exception leaving a thread would end the process; the body catches
  // it, and the signal must still close after the guard's action ran.
  std::atomic<bool> cleaned{false};
  const auto t = tasks.start([&](std::stop_token) {
    try {
      // Unwinding destroys the guard before the handler is entered, so `cleaned` is set before the
      // body returns and the signal closes.
      base::ScopeExit clean([&] { cleaned.store(true); });
      throw std::runtime_error("x");
    } catch (const std::exception&) {
    }
  });
  ASSERT_TRUE(t.ended->wait(base::deadlineIn(kHang)));
  EXPECT_TRUE(cleaned.load());
}

TEST(BaseTaskSet, WaitAllWaitsForEveryEarlierTask) {
  base::TaskSet tasks;
  base::Signal release;
  // Ignores its token, so only release.close() lets it end.
  const auto slow = tasks.start([&](std::stop_token) { release.wait(); });
  const auto quick = tasks.start([](std::stop_token) {});
  ASSERT_TRUE(quick.ended->wait(base::deadlineIn(kHang)));
  std::stop_source stop;
  std::atomic<bool> waited{false};
  // The init-capture runs on the test's thread before the waiter starts, so the list is fixed to
  // the signals of `slow` and `quick`. `stop` is never requested, so a true result means both have
  // ended.
  std::jthread waiter([&, earlier = tasks.endedSignals()] { waited.store(base::waitAll(earlier, stop.get_token())); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waited.load()) << "the newest having ended is not enough";
  release.close();
  waiter.join();
  EXPECT_TRUE(waited.load());
}

// Locals are destroyed last to first: c appends, b was released and does nothing, a appends, which
// gives "ca".
TEST(BaseScopeExit, RunsInReverseOrderUnlessReleased) {
  std::string order;
  {
    base::ScopeExit a([&] { order += 'a'; });
    base::ScopeExit b([&] { order += 'b'; });
    base::ScopeExit c([&] { order += 'c'; });
    b.release();
  }
  EXPECT_EQ(order, "ca");
}

}  // namespace
