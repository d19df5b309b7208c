// The way back from libVLC: the one audio callback finds the attempt's
// bridge by identifier, and the bridge keeps the newest blocks without ever
// making libVLC's thread wait.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "receive/vlc_api.h"

namespace {

using receive::PCMBlock;

// count samples whose every sample holds `tag`.
std::vector<std::int16_t> samplesTagged(std::int16_t tag, std::size_t count) {
  // The one repeated value marks a block's origin, so a test can tell which call filled a block
  // from its first sample alone.
  return std::vector<std::int16_t>(count, tag);
}

// Takes blocks out until tryReceive finds none, without waiting for more. The queue is empty
// afterwards, so a second drain returns only what arrived in between.
std::vector<PCMBlock> drain(receive::vlcBridge& bridge) {
  std::vector<PCMBlock> out;
  while (auto b = bridge.frames.tryReceive()) out.push_back(std::move(*b));
  return out;
}

TEST(VLCBridgeTest, KeepsTheNewestBlocksWhenNobodyTakesThem) {
  auto bridge = receive::newVLCBridge(8);
  // Nine blocks go into room for eight with no reader. Tags 2 to 9 must remain in order, so index
  // 0 holds tag 2 and index 7 holds tag 9.
  for (std::int16_t tag = 1; tag <= 9; ++tag) {
    const auto samples = samplesTagged(tag, 480);
    bridge->audio(samples.data(), static_cast<std::uint32_t>(samples.size()));
  }
  const auto blocks = drain(*bridge);
  ASSERT_EQ(blocks.size(), 8u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(blocks[i].size(), 960u);
    std::int16_t first;
    // The block holds bytes, two per sample, so the sample is copied out rather than read through
    // a cast pointer.
    std::memcpy(&first, blocks[i].data(), sizeof first);
    EXPECT_EQ(first, static_cast<std::int16_t>(i + 2)) << "block 1 is the one dropped";
  }
}

// The pump gives each block back once written out: the next callback fills
// that same storage instead of allocating, unless it is oversized.
TEST(VLCBridgeTest, RefillsTheBlocksThePumpGaveBack) {
  auto bridge = receive::newVLCBridge(8);
  const auto first = samplesTagged(1, 960);
  bridge->audio(first.data(), static_cast<std::uint32_t>(first.size()));
  auto taken = drain(*bridge);
  ASSERT_EQ(taken.size(), 1u);
  // Noted before the block is moved away. The test compares this address later and never reads
  // through it.
  const std::uint8_t* storage = taken[0].data();
  bridge->recycle(std::move(taken[0]));

  // Half the size of the first block, 960 bytes against 1920, so it fits the given-back storage
  // without growing it.
  const auto second = samplesTagged(2, 480);
  bridge->audio(second.data(), static_cast<std::uint32_t>(second.size()));
  taken = drain(*bridge);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].data(), storage) << "the given-back block is filled again";
  ASSERT_EQ(taken[0].size(), 960u);
  EXPECT_EQ(std::memcmp(taken[0].data(), second.data(), taken[0].size()), 0);

  // A block larger than the spare limit is let go, not kept.
  receive::PCMBlock big(receive::vlcBridge::kSpareBlockBytes + 2);
  bridge->recycle(std::move(big));
  // The earlier spare went out with the second callback and is still held in taken, so any entry
  // here could only be the oversized block.
  EXPECT_EQ(bridge->spare.size(), 0u);
}

// One call to the audio callback; kept says whether a block must come out of the queue.
struct BlockCase {
  const char* name;
  bool nullPointer;
  std::uint32_t count;
  bool kept;
};

class VLCBridgeBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(VLCBridgeBlocks, TakesOnlyBlocksOfUpToFourSeconds) {
  const BlockCase& c = GetParam();
  auto bridge = receive::newVLCBridge(8);
  std::vector<std::int16_t> samples(c.count, 3);
  const auto before = base::unixMillis();
  // The null case still passes a count of 480, so the pointer alone must be enough to refuse the
  // block.
  bridge->audio(c.nullPointer ? nullptr : samples.data(), c.count);
  const auto blocks = drain(*bridge);
  if (c.kept) {
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].size(), std::size_t{c.count} * 2);
    EXPECT_EQ(std::memcmp(blocks[0].data(), samples.data(), blocks[0].size()), 0);
    EXPECT_GE(bridge->lastAudio.load(), before);
    EXPECT_TRUE(bridge->started.load());
  } else {
    EXPECT_TRUE(blocks.empty());
    // A refused block leaves no trace: neither the time of the last audio nor the started flag may
    // move, or it would pass for real sound.
    EXPECT_EQ(bridge->lastAudio.load(), 0);
    EXPECT_FALSE(bridge->started.load());
  }
}

// 192000 samples are four seconds at 48000 a second. That count is still taken, and one sample
// more is refused.
INSTANTIATE_TEST_SUITE_P(Sizes, VLCBridgeBlocks,
                         ::testing::Values(BlockCase{"FourSeconds", false, 192000, true},
                                           BlockCase{"OneSampleMore", false, 192001, false},
                                           BlockCase{"Empty", false, 0, false},
                                           BlockCase{"NullSamples", true, 480, false},
                                           BlockCase{"OneSample", false, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VLCBridgeTest, ClosedBridgeQueuesNothingAndClosesOnce) {
  auto bridge = receive::newVLCBridge(8);
  bridge->close();
  bridge->close();
  EXPECT_TRUE(bridge->quit.isClosed());
  const auto samples = samplesTagged(5, 960);
  bridge->audio(samples.data(), 960);
  EXPECT_TRUE(drain(*bridge).empty());
}

TEST(VLCBridgeRegistryTest, CallbackReachesTheRegisteredBridgeOnly) {
  receive::VLCAudioPlayCb* callback = receive::ensureVLCCallback();
  ASSERT_NE(callback, nullptr);
  auto a = receive::newVLCBridge(8);
  auto b = receive::newVLCBridge(8);
  const auto idA = receive::registerVLCBridge(a);
  const auto idB = receive::registerVLCBridge(b);
  EXPECT_GE(idA, 1u);
  EXPECT_GT(idB, idA);

  const auto one = samplesTagged(1, 480);
  const auto two = samplesTagged(2, 240);
  // The opaque pointer carries the identifier as a number, not an address. The two lengths differ,
  // 960 and 480 bytes, so a block delivered to the wrong bridge would show in its size.
  callback(reinterpret_cast<void*>(idA), one.data(), 480, 0);
  callback(reinterpret_cast<void*>(idB), two.data(), 240, 0);
  callback(reinterpret_cast<void*>(idB + 1000), two.data(), 240, 0);  // nobody: ignored
  auto gotA = drain(*a);
  auto gotB = drain(*b);
  ASSERT_EQ(gotA.size(), 1u);
  ASSERT_EQ(gotB.size(), 1u);
  EXPECT_EQ(gotA[0].size(), 960u);
  EXPECT_EQ(gotB[0].size(), 480u);

  receive::unregisterVLCBridge(idA);
  receive::unregisterVLCBridge(idA);  // twice: nothing happens
  callback(reinterpret_cast<void*>(idA), one.data(), 480, 0);
  // The test still holds the bridge itself, so an empty queue means the callback no longer finds
  // it by identifier.
  EXPECT_TRUE(drain(*a).empty());

  // Identifiers are never reused.
  const auto idC = receive::registerVLCBridge(receive::newVLCBridge(8));
  // idA is free by now, yet the new number lies above idB, so a late callback carrying idA cannot
  // reach a newer bridge.
  EXPECT_GT(idC, idB);
  receive::unregisterVLCBridge(idB);
  receive::unregisterVLCBridge(idC);
}

// Two links' audio threads call at once while a third attempt comes and
// goes; every block lands in its own bridge.
TEST(VLCBridgeRegistryTest, ConcurrentCallersAndRegistrations) {
  // Room for far more than the 2000 blocks sent, so dropping the oldest cannot disturb the exact
  // count below.
  auto a = receive::newVLCBridge(100000);
  auto b = receive::newVLCBridge(100000);
  const auto idA = receive::registerVLCBridge(a);
  const auto idB = receive::registerVLCBridge(b);
  constexpr int kCalls = 2000;
  auto feed = [](std::uintptr_t id, std::int16_t tag) {
    receive::VLCAudioPlayCb* callback = receive::ensureVLCCallback();
    const auto samples = samplesTagged(tag, 48);
    for (int i = 0; i < kCalls; ++i) callback(reinterpret_cast<void*>(id), samples.data(), 48, i);
  };
  std::thread ta(feed, idA, 1);
  std::thread tb(feed, idB, 2);
  // Adds and removes entries on this thread while both feeders look theirs up, so lookups meet a
  // registry that keeps changing.
  for (int i = 0; i < 200; ++i) receive::unregisterVLCBridge(receive::registerVLCBridge(receive::newVLCBridge(1)));
  // Both feeders must finish before their bridges are unregistered; calls made after that would be
  // ignored and the counts would fall short.
  ta.join();
  tb.join();
  receive::unregisterVLCBridge(idA);
  receive::unregisterVLCBridge(idB);
  for (auto& [bridge, tag] : {std::pair{a, 1}, std::pair{b, 2}}) {
    const auto blocks = drain(*bridge);
    // The exact count shows that no call was lost, and the tag check below that none landed in the
    // other bridge.
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>(kCalls));
    for (const auto& block : blocks) {
      std::int16_t first;
      std::memcpy(&first, block.data(), sizeof first);
      ASSERT_EQ(first, tag);
    }
  }
}

}  // namespace
