/*
 * Drives a bounded blocking queue into its full, empty, closed, stopped and timed-out states, and
 * checks both the status a call reports and what stays queued. The wake-up tests run the waiting
 * call on a second thread, give it 50 ms to block, then close the channel or request a stop, and
 * join before reading the result. Those waits carry a 20 s deadline, so a lost wake-up shows as
 * `timedOut` instead of hanging the run. The last test puts seven threads on one channel and
 * accounts for every value.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using base::Channel;
using base::ChannelStatus;

namespace {

// Long enough that hitting it means the call hung; never the expected outcome.
constexpr auto kHang = 20s;

// Gives a thread time to reach its wait. Tests stay correct if it has not.
void letItBlock() { std::this_thread::sleep_for(50ms); }

}  // namespace

TEST(BaseChannel, TrySendRefusesWhenFullOrClosedAndKeepsTheValue) {
  Channel<std::unique_ptr<int>> ch(2);
  EXPECT_TRUE(ch.trySend(std::make_unique<int>(1)));
  EXPECT_TRUE(ch.trySend(std::make_unique<int>(2)));

  auto third = std::make_unique<int>(3);
  // std::move is only a cast: `third` is emptied only if the callee really moves from it. A
  // by-value parameter would empty it even when the send is refused.
  EXPECT_FALSE(ch.trySend(std::move(third)));
  ASSERT_NE(third, nullptr) << "a refused value must not be moved from";
  EXPECT_EQ(ch.size(), 2u);

  // Taking 1 out leaves one of the two slots free, so the refusals below can come only from the
  // close, not from a full queue.
  ASSERT_EQ(*ch.tryReceive().value(), 1);
  ch.close();
  EXPECT_FALSE(ch.trySend(std::move(third)));
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(ch.send(std::move(third)), ChannelStatus::closed);
  EXPECT_NE(third, nullptr);
}

TEST(BaseChannel, ReceiveDrainsQueuedItemsInOrderAfterClose) {
  Channel<int> ch(4);
  // Three items in four slots: these sends carry no deadline and would block for good if the
  // channel filled up.
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(ch.send(i), ChannelStatus::ok);
  ch.close();
  ch.close();  // idempotent
  EXPECT_TRUE(ch.isClosed());
  for (int i = 1; i <= 3; ++i) {
    auto r = ch.receive();
    ASSERT_TRUE(r) << base::toString(r.status);
    EXPECT_EQ(*r.value, i);
  }
  // Closed and drained, so this returns at once; the deadline only bounds the wait should the
  // close go unnoticed.
  auto end = ch.receive(base::deadlineIn(kHang));
  EXPECT_EQ(end.status, ChannelStatus::closed);
  EXPECT_FALSE(end.value.has_value());
  EXPECT_FALSE(ch.tryReceive().has_value());
}

TEST(BaseChannel, CloseWakesAWaitingReceiver) {
  Channel<int> ch(1);
  // Starts at a status the test does not expect, so a result that was never stored fails the
  // check.
  std::atomic<ChannelStatus> got{ChannelStatus::ok};
  std::jthread receiver([&] { got = ch.receive(base::deadlineIn(kHang)).status; });
  letItBlock();
  ch.close();
  // Joined by hand because the jthread destructor would join only after the check below had read
  // `got`.
  receiver.join();
  EXPECT_EQ(got.load(), ChannelStatus::closed);
}

TEST(BaseChannel, CloseWakesAWaitingSender) {
  Channel<int> ch(1);
  // Takes the only slot, so the send on the other thread has to wait.
  ASSERT_TRUE(ch.trySend(0));
  std::atomic<ChannelStatus> got{ChannelStatus::ok};
  std::jthread sender([&] { got = ch.send(1, base::deadlineIn(kHang)); });
  letItBlock();
  ch.close();
  sender.join();
  EXPECT_EQ(got.load(), ChannelStatus::closed);
  // The 0 queued before the close is still there, and the 1 whose send was woken was not added.
  EXPECT_EQ(ch.size(), 1u);
}

TEST(BaseChannel, StopWakesASenderBlockedOnAFullChannel) {
  Channel<std::string> ch(1);
  ASSERT_TRUE(ch.trySend("first"));
  std::stop_source stop;
  std::string value = "second";
  std::atomic<ChannelStatus> got{ChannelStatus::ok};
  // `value` is captured by reference and moved inside the thread, so the test may look at it again
  // only after the join.
  std::jthread sender([&] { got = ch.send(std::move(value), stop.get_token(), base::deadlineIn(kHang)); });
  letItBlock();
  stop.request_stop();
  sender.join();
  EXPECT_EQ(got.load(), ChannelStatus::stopped);
  EXPECT_EQ(value, "second") << "a value that was not queued must stay with the caller";
  ASSERT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch.tryReceive().value(), "first");
}

TEST(BaseChannel, StopWakesAWaitingReceiver) {
  Channel<int> ch(1);
  std::stop_source stop;
  std::atomic<ChannelStatus> got{ChannelStatus::ok};
  std::jthread receiver([&] { got = ch.receive(stop.get_token(), base::deadlineIn(kHang)).status; });
  letItBlock();
  stop.request_stop();
  receiver.join();
  EXPECT_EQ(got.load(), ChannelStatus::stopped);
}

TEST(BaseChannel, DeadlineEndsAWaitNotBefore) {
  Channel<int> ch(1);
  const auto wait = 80ms;

  // Read before the deadline is computed, so a wait that runs to its end cannot measure less than
  // 80 ms. No upper bound is checked, since a busy machine may wake the thread late.
  auto t0 = base::Clock::now();
  auto r = ch.receive(base::deadlineIn(wait));
  EXPECT_EQ(r.status, ChannelStatus::timedOut);
  EXPECT_GE(base::Clock::now() - t0, wait);

  ASSERT_TRUE(ch.trySend(1));
  // Restarted, or the 80 ms already spent in the receive would satisfy the second check by itself.
  t0 = base::Clock::now();
  EXPECT_EQ(ch.send(2, base::deadlineIn(wait)), ChannelStatus::timedOut);
  EXPECT_GE(base::Clock::now() - t0, wait);
  EXPECT_EQ(ch.size(), 1u);
}

TEST(BaseChannel, WhatWinsWhenSeveralConditionsHoldAtOnce) {
  std::stop_source stopped;
  // Requested before any call, so each call given this token finds the stop already set on entry.
  stopped.request_stop();
  const auto past = base::Clock::now() - 1s;

  Channel<int> ch(2);
  ASSERT_TRUE(ch.trySend(7));
  // A stopped token does nothing, even with an item waiting or room to send.
  EXPECT_EQ(ch.receive(stopped.get_token()).status, ChannelStatus::stopped);
  EXPECT_EQ(ch.send(8, stopped.get_token()), ChannelStatus::stopped);
  EXPECT_EQ(ch.size(), 1u);
  // A passed deadline does not refuse what needs no waiting.
  EXPECT_EQ(ch.send(8, past), ChannelStatus::ok);
  // The queue holds 7, 8 here. This takes 7 and the tryReceive below takes 8, which leaves the
  // channel empty for the checks after the close.
  auto r = ch.receive(past);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.value, 7);
  // Closed and empty beats the deadline; closed beats room for a send.
  ASSERT_TRUE(ch.tryReceive().has_value());
  ch.close();
  EXPECT_EQ(ch.receive(past).status, ChannelStatus::closed);
  EXPECT_EQ(ch.send(9, past), ChannelStatus::closed);
}

TEST(BaseChannel, ZeroCapacityIsTakenAsOne) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.capacity(), 1u);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_FALSE(ch.trySend(2));
}

// Many producers and consumers through a small channel, some consumers
// giving up on short deadlines and retrying: every item arrives exactly once
// and everybody ends once the channel is closed.
TEST(BaseChannel, ProducersAndConsumersLoseAndDuplicateNothing) {
  // The values are 0 to 3999 without gaps, so each one doubles as its own index into `seen`.
  constexpr int kProducers = 4, kPerProducer = 1000, kConsumers = 3;
  Channel<int> ch(4);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<long long> sum{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        for (;;) {
          // Consumer 0 gives up after 1 ms and retries, so expiring waits keep racing with
          // arriving items. For the other two a timeout is a failure: it reaches the check for
          // `closed` below.
          auto deadline = c == 0 ? base::deadlineIn(1ms) : base::deadlineIn(kHang);
          auto r = ch.receive(deadline);
          if (r.status == ChannelStatus::timedOut && c == 0) continue;
          if (!r) {
            EXPECT_EQ(r.status, ChannelStatus::closed);
            return;
          }
          seen[*r.value]++;
          sum += *r.value;
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            const int v = p * kPerProducer + i;
            // Mixes both ways in: i = 0, 3, 6 and so on spin on trySend, the rest wait in send.
            // For p = 2 and i = 5, v is 2005 and goes through send.
            if (i % 3 == 0) {
              while (!ch.trySend(v)) std::this_thread::yield();
            } else {
              ASSERT_EQ(ch.send(v, base::deadlineIn(kHang)), ChannelStatus::ok);
            }
          }
        });
      }
    }
    // The producers were joined when their block ended, so no send can meet the close. The
    // consumers still drain what is queued and then leave on `closed`; without this call consumer
    // 0 would retry forever.
    ch.close();
  }
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  const long long n = kProducers * kPerProducer;
  // 0 + 1 + ... + 3999 = 4000 * 3999 / 2 = 7998000.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}
