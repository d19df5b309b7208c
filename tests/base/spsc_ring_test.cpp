#include "base/spsc_ring.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using base::ChannelStatus;
using base::SpscRing;

namespace {

// Long enough that hitting it means the call hung; never the expected outcome.
constexpr auto kHang = 20s;

// Gives a thread time to reach its wait. Tests stay correct if it has not.
void letItBlock() { std::this_thread::sleep_for(50ms); }

// An entry of `length` bytes whose every byte is `tag`.
std::vector<std::uint8_t> entryOf(std::uint8_t tag, std::size_t length) {
  return std::vector<std::uint8_t>(length, tag);
}

// Takes one entry without waiting and returns a copy (empty vector: none).
std::vector<std::uint8_t> takeCopy(SpscRing& ring) {
  std::span<const std::uint8_t> e;
  if (!ring.tryTake(e)) return {};
  std::vector<std::uint8_t> out(e.begin(), e.end());
  ring.release();
  return out;
}

}  // namespace

TEST(BaseSpscRing, EntriesComeOutInOrderWithTheirLengthsAcrossManyWrapArounds) {
  SpscRing ring(3, 16);
  std::uint8_t next = 0;   // tag of the next entry to write
  std::uint8_t want = 0;   // tag of the next entry expected
  // Uneven batches move the write position past the end many times, at
  // every offset.
  for (int round = 0; round < 40; ++round) {
    const int batch = 1 + round % 3;
    for (int i = 0; i < batch; ++i, ++next) {
      ASSERT_TRUE(ring.tryPush(entryOf(next, 1 + next % 16))) << "round " << round;
    }
    EXPECT_EQ(ring.size(), static_cast<std::size_t>(batch));
    for (int i = 0; i < batch; ++i, ++want) {
      EXPECT_EQ(takeCopy(ring), entryOf(want, 1 + want % 16)) << "round " << round;
    }
    EXPECT_TRUE(takeCopy(ring).empty());
  }
  EXPECT_EQ(ring.dropped(), 0u);
}

TEST(BaseSpscRing, AFullRingRefusesOrWaitsOrDropsItsOldestAsAsked) {
  struct Case {
    const char* name;
    bool dropOldest;
    std::vector<std::uint8_t> expectedTags;  // what the consumer then finds
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"refused: the new entry is not written", false, {1, 2}, 0},
      {"dropping: the oldest gives way", true, {2, 3}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpscRing ring(2, 4);
    ASSERT_TRUE(ring.tryPush(entryOf(1, 4)));
    ASSERT_TRUE(ring.tryPush(entryOf(2, 4)));
    EXPECT_TRUE(ring.reserve().empty());
    EXPECT_EQ(ring.push(entryOf(3, 4), std::stop_token{}, base::deadlineIn(20ms)), ChannelStatus::timedOut);
    if (c.dropOldest) {
      EXPECT_TRUE(ring.pushDroppingOldest(entryOf(3, 4)));
    } else {
      EXPECT_FALSE(ring.tryPush(entryOf(3, 4)));
    }
    for (const std::uint8_t tag : c.expectedTags) EXPECT_EQ(takeCopy(ring), entryOf(tag, 4));
    EXPECT_TRUE(takeCopy(ring).empty());
    EXPECT_EQ(ring.dropped(), c.dropped);
  }
  // Longer than a slot: refused by every way in.
  SpscRing ring(2, 4);
  EXPECT_FALSE(ring.tryPush(entryOf(9, 5)));
  EXPECT_FALSE(ring.pushDroppingOldest(entryOf(9, 5)));
  EXPECT_EQ(ring.push(entryOf(9, 5)), ChannelStatus::closed);
  EXPECT_EQ(ring.size(), 0u);
}

TEST(BaseSpscRing, DroppingNeverTouchesTheEntryTheConsumerHolds) {
  SpscRing ring(2, 4);
  ASSERT_TRUE(ring.tryPush(entryOf(1, 4)));
  ASSERT_TRUE(ring.tryPush(entryOf(2, 4)));
  std::span<const std::uint8_t> held;
  ASSERT_TRUE(ring.tryTake(held));  // entry 1, in use
  // The slot to write is the held one: the new entry is lost instead.
  EXPECT_TRUE(ring.reserveDroppingOldest().empty());
  EXPECT_EQ(std::vector<std::uint8_t>(held.begin(), held.end()), entryOf(1, 4));
  EXPECT_EQ(ring.dropped(), 1u);
  ring.release();
  // Written in place this time.
  const auto slot = ring.reserveDroppingOldest();
  ASSERT_EQ(slot.size(), 4u);
  std::memset(slot.data(), 3, 2);
  ring.commit(2);
  EXPECT_EQ(takeCopy(ring), entryOf(2, 4));
  EXPECT_EQ(takeCopy(ring), entryOf(3, 2));
}

TEST(BaseSpscRing, AWaitingSideWakesForDataRoomCloseAndStop) {
  // The consumer wakes for an entry.
  {
    SpscRing ring(2, 4);
    auto got = std::async(std::launch::async, [&] {
      std::span<const std::uint8_t> e;
      const auto s = ring.take(e, std::stop_token{}, base::deadlineIn(kHang));
      return s == ChannelStatus::ok ? std::vector<std::uint8_t>(e.begin(), e.end()) : std::vector<std::uint8_t>{};
    });
    letItBlock();
    ASSERT_TRUE(ring.tryPush(entryOf(7, 3)));
    EXPECT_EQ(got.get(), entryOf(7, 3));
  }
  // The producer of push() wakes for room.
  {
    SpscRing ring(1, 4);
    ASSERT_TRUE(ring.tryPush(entryOf(1, 4)));
    auto pushed = std::async(std::launch::async, [&] {
      return ring.push(entryOf(2, 4), std::stop_token{}, base::deadlineIn(kHang));
    });
    letItBlock();
    EXPECT_EQ(takeCopy(ring), entryOf(1, 4));
    EXPECT_EQ(pushed.get(), ChannelStatus::ok);
    EXPECT_EQ(takeCopy(ring), entryOf(2, 4));
  }
  // Close: a waiting consumer still gets what was written, then `closed`;
  // a waiting producer gets `closed`.
  {
    SpscRing ring(1, 4);
    auto taken = std::async(std::launch::async, [&] {
      std::vector<ChannelStatus> seen;
      std::span<const std::uint8_t> e;
      for (;;) {
        seen.push_back(ring.take(e, std::stop_token{}, base::deadlineIn(kHang)));
        if (seen.back() != ChannelStatus::ok) return seen;
      }
    });
    letItBlock();
    ASSERT_TRUE(ring.tryPush(entryOf(1, 4)));
    ASSERT_EQ(ring.push(entryOf(2, 4), std::stop_token{}, base::deadlineIn(kHang)), ChannelStatus::ok);
    ring.close();
    EXPECT_EQ(taken.get(), (std::vector{ChannelStatus::ok, ChannelStatus::ok, ChannelStatus::closed}));
    EXPECT_FALSE(ring.tryPush(entryOf(3, 4)));
    EXPECT_EQ(ring.push(entryOf(3, 4)), ChannelStatus::closed);
  }
  {
    SpscRing ring(1, 4);
    ASSERT_TRUE(ring.tryPush(entryOf(1, 4)));
    auto pushed = std::async(std::launch::async, [&] {
      return ring.push(entryOf(2, 4), std::stop_token{}, base::deadlineIn(kHang));
    });
    letItBlock();
    ring.close();
    EXPECT_EQ(pushed.get(), ChannelStatus::closed);
  }
  // Stop: both sides leave with `stopped`, at once.
  {
    SpscRing empty(1, 4);
    SpscRing full(1, 4);
    ASSERT_TRUE(full.tryPush(entryOf(1, 4)));
    std::stop_source stop;
    auto taker = std::async(std::launch::async, [&] {
      std::span<const std::uint8_t> e;
      return empty.take(e, stop.get_token(), base::deadlineIn(kHang));
    });
    auto pusher = std::async(std::launch::async, [&] {
      return full.push(entryOf(2, 4), stop.get_token(), base::deadlineIn(kHang));
    });
    letItBlock();
    const auto asked = base::Clock::now();
    stop.request_stop();
    EXPECT_EQ(taker.get(), ChannelStatus::stopped);
    EXPECT_EQ(pusher.get(), ChannelStatus::stopped);
    EXPECT_LT(base::Clock::now() - asked, kHang);
    // A stopped token wins over a ready entry.
    std::span<const std::uint8_t> e;
    EXPECT_EQ(full.take(e, stop.get_token()), ChannelStatus::stopped);
  }
}

// Two threads at full speed, small ring: every entry arrives once, intact and
// in order, both with waiting pushes and with dropping ones (then in order
// with gaps). Run under ThreadSanitizer too.
TEST(BaseSpscRing, TwoThreadStressKeepsEveryEntryIntactAndInOrder) {
  constexpr std::uint32_t kEntries = 200000;
  for (const bool dropping : {false, true}) {
    SCOPED_TRACE(dropping ? "dropping the oldest" : "waiting for room");
    SpscRing ring(4, 64);
    std::stop_source stop;
    std::thread producer([&] {
      std::array<std::uint8_t, 64> bytes{};
      for (std::uint32_t i = 0; i < kEntries; ++i) {
        const std::size_t length = 4 + i % 60;
        std::memcpy(bytes.data(), &i, 4);
        std::memset(bytes.data() + 4, static_cast<int>(i & 0xFF), length - 4);
        const std::span<const std::uint8_t> entry(bytes.data(), length);
        if (dropping) {
          if (!ring.pushDroppingOldest(entry)) return;
        } else if (ring.push(entry, stop.get_token(), base::deadlineIn(kHang)) != ChannelStatus::ok) {
          return;
        }
      }
      ring.close();
    });
    std::uint64_t received = 0;
    std::int64_t last = -1;
    bool intact = true;
    for (;;) {
      std::span<const std::uint8_t> e;
      const auto s = ring.take(e, stop.get_token(), base::deadlineIn(kHang));
      if (s != ChannelStatus::ok) {
        EXPECT_EQ(s, ChannelStatus::closed);
        break;
      }
      std::uint32_t index = 0;
      std::memcpy(&index, e.data(), 4);
      intact = intact && e.size() == 4 + index % 60 && static_cast<std::int64_t>(index) > last;
      for (std::size_t k = 4; k < e.size(); ++k) intact = intact && e[k] == (index & 0xFF);
      last = index;
      ++received;
    }
    stop.request_stop();
    producer.join();
    EXPECT_TRUE(intact);
    EXPECT_EQ(received + ring.dropped(), kEntries);
    if (!dropping) {
      EXPECT_EQ(last, kEntries - 1);
      EXPECT_EQ(ring.dropped(), 0u);
    }
  }
}
