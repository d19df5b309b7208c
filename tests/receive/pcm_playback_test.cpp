// The receive playback: bridge blocks become one byte stream, the stream
// becomes 20 ms chunks, and the chunks play on a real output (the test
// daemon's null sinks) once the latency's worth has arrived — with silence
// for chunks that come late, and nothing at all when the pre-roll never
// completes.
#include "receive/pcm_playback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "support/pulse_fixture.h"
#include "support/tone.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using receive::PCMPipe;

// ---- pipe and pump ---------------------------------------------------------

TEST(PCMPipeTest, WriteReturnsOnlyOnceEverythingWasRead) {
  PCMPipe pipe;
  std::vector<std::uint8_t> data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto writer = std::async(std::launch::async, [&] { return pipe.write(data).has_value(); });
  std::vector<std::uint8_t> got;
  std::uint8_t buf[1500];
  while (got.size() < data.size()) {
    EXPECT_NE(writer.wait_for(0ms), std::future_status::ready) << "write returned before all was read";
    auto n = pipe.read(buf);
    ASSERT_TRUE(n);
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got, data);
  pipe.closeWriter();
  auto end = pipe.read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  EXPECT_FALSE(pipe.write(data));
}

TEST(PCMPipeTest, ClosingTheReadingEndWakesBothSides) {
  PCMPipe pipe;
  std::vector<std::uint8_t> data(100, 1);
  auto writer = std::async(std::launch::async, [&] { return pipe.write(data).has_value(); });
  std::this_thread::sleep_for(20ms);
  pipe.closeReader();
  ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(writer.get());
  std::uint8_t buf[10];
  EXPECT_FALSE(pipe.read(buf));

  PCMPipe idle;
  auto reader = std::async(std::launch::async, [&] { return idle.read(buf).has_value(); });
  std::this_thread::sleep_for(20ms);
  idle.closeReader();
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
}

TEST(BridgePumpTest, BlocksBecomeOneStreamUntilQuit) {
  auto bridge = receive::newVLCBridge(8);
  auto pump = receive::bridgeToPipe(bridge);
  std::vector<std::uint8_t> sent;
  for (std::int16_t tag = 1; tag <= 5; ++tag) {
    std::vector<std::int16_t> samples(100 * tag, tag);
    bridge->audio(samples.data(), static_cast<std::uint32_t>(samples.size()));
    const auto pcm = tone::pcmFromSamples(samples);
    sent.insert(sent.end(), pcm.begin(), pcm.end());
  }
  std::vector<std::uint8_t> got;
  std::uint8_t buf[777];
  while (got.size() < sent.size()) {
    auto n = pump->pipe().read(buf);
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(pump->ended().isClosed());
  bridge->close();
  ASSERT_TRUE(pump->ended().wait(base::deadlineIn(2s)));
  auto end = pump->pipe().read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u) << "the reader sees the end of the stream, not an error";
}

TEST(BridgePumpTest, ClosedReadingEndEndsAPumpThatIsWriting) {
  auto bridge = receive::newVLCBridge(8);
  auto pump = receive::bridgeToPipe(bridge);
  std::vector<std::int16_t> samples(480, 1);
  bridge->audio(samples.data(), 480);  // nobody reads: the pump waits in the pipe
  std::this_thread::sleep_for(20ms);
  pump->pipe().closeReader();
  EXPECT_TRUE(pump->ended().wait(base::deadlineIn(2s)));
}

// ---- latency ---------------------------------------------------------------

struct LatencyCase {
  int latency;
  int preroll;
  std::size_t capacity;
};

class LatencySizes : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(LatencySizes, PrerollAndQueueFollowTheEffectiveLatency) {
  const auto& c = GetParam();
  EXPECT_EQ(receive::localPrerollPackets(core::Latency::orDefault(c.latency)), c.preroll);
  EXPECT_EQ(receive::chunkQueueCapacity(core::Latency::orDefault(c.latency)), c.capacity);
}

INSTANTIATE_TEST_SUITE_P(Latencies, LatencySizes,
                         ::testing::Values(LatencyCase{300, 15, 20}, LatencyCase{0, 15, 20},
                                           LatencyCase{20000, 15, 20}, LatencyCase{-5, 15, 20},
                                           LatencyCase{1, 1, 6}, LatencyCase{20, 1, 6},
                                           LatencyCase{21, 2, 7}, LatencyCase{10000, 500, 505}));

// ---- holding the delay -----------------------------------------------------

// A source as fast as the output: one chunk arrives per hand-over. `backlog`
// chunks more than the pre-roll wait at the start; `quietEvery` > 0 makes
// every n-th chunk silent; `dipEvery` > 0 lets the queue fall to the pre-roll
// once in so many hand-overs (jitter). Returns the chunks waiting after each
// hand-over.
struct KeeperRun {
  std::vector<std::size_t> waiting;
  std::vector<bool> droppedQuiet;  // for each dropped chunk: was it silent
  std::int64_t dropped = 0;
};

KeeperRun runKeeper(receive::DelayKeeper& keeper, std::size_t preroll, std::size_t backlog, int handOvers,
                    int quietEvery, int dipEvery) {
  std::deque<bool> queue;  // true: a silent chunk
  int made = 0;
  const auto make = [&] {
    ++made;
    queue.push_back(quietEvery > 0 && made % quietEvery == 0);
  };
  for (std::size_t i = 0; i < preroll + backlog; ++i) make();
  const audio::PCMChunk loud(audio::kPCMChunkBytes, 0x40), silent(audio::kPCMChunkBytes, 0);
  KeeperRun run;
  for (int h = 1; h <= handOvers; ++h) {
    std::deque<bool> held;
    if (dipEvery > 0 && h % dipEvery == 0) {
      // The surplus is late this once: the queue shows the pre-roll only.
      while (queue.size() > preroll) {
        held.push_front(queue.back());
        queue.pop_back();
      }
    }
    keeper.observe(queue.size());
    queue.insert(queue.end(), held.begin(), held.end());
    for (;;) {
      const bool isQuiet = queue.front();
      queue.pop_front();
      if (!keeper.drop(isQuiet ? silent : loud, queue.size())) break;
      run.droppedQuiet.push_back(isQuiet);
    }
    make();
    run.waiting.push_back(queue.size());
  }
  run.dropped = keeper.droppedChunks();
  return run;
}

KeeperRun runKeeper(std::size_t preroll, std::size_t backlog, int handOvers, int quietEvery = 0,
                    int dipEvery = 0) {
  receive::DelayKeeper keeper(static_cast<int>(preroll));
  return runKeeper(keeper, preroll, backlog, handOvers, quietEvery, dipEvery);
}

TEST(DelayKeeperTest, ASurplusThatStaysIsDroppedBackToThePreroll) {
  for (const std::size_t preroll : {1u, 5u, 15u, 50u}) {
    const auto run = runKeeper(preroll, 7, 400);
    EXPECT_EQ(run.dropped, 7) << preroll;
    EXPECT_EQ(run.waiting.back(), preroll) << preroll;
    // Nothing before the grace has passed.
    EXPECT_EQ(run.waiting[receive::kDelayGraceChunks - 2], preroll + 7) << preroll;
  }
  // A queue at the pre-roll has nothing to drop.
  EXPECT_EQ(runKeeper(15, 0, 400).dropped, 0);
}

// A start hands the output as many chunks as it takes before it first
// makes the playback wait; the chunks left waiting then are the session's
// delay, and a stall's surplus is dropped back to them, not to the whole
// pre-roll (which would keep what the output holds as extra delay for good).
TEST(DelayKeeperTest, WhatTheOutputHoldsCountsAsPartOfThePreroll) {
  struct Case {
    std::size_t preroll, outputDepth, held;
  };
  for (const Case& c : {Case{15, 6, 9}, Case{15, 4, 11}, Case{50, 6, 44}, Case{5, 6, 1}, Case{1, 4, 1}}) {
    receive::DelayKeeper keeper(static_cast<int>(c.preroll));
    keeper.holdOutputDepth(c.outputDepth);
    const auto run = runKeeper(keeper, c.preroll, 3, 400, 0, 0);
    EXPECT_EQ(run.waiting.back(), c.held) << c.preroll << "/" << c.outputDepth;
    EXPECT_EQ(run.dropped, static_cast<std::int64_t>(c.preroll + 3 - c.held)) << c.preroll << "/" << c.outputDepth;
  }
}

TEST(DelayKeeperTest, QueueThatDipsToThePrerollNowAndThenKeepsEverything) {
  const auto run = runKeeper(15, 6, 600, 0, receive::kDelayGraceChunks - 1);
  EXPECT_EQ(run.dropped, 0);
  EXPECT_EQ(run.waiting.back(), 15u + 6u);
}

TEST(DelayKeeperTest, QuietChunksGoFirst) {
  const auto run = runKeeper(15, 4, 400, 7);
  EXPECT_EQ(run.dropped, 4);
  EXPECT_EQ(run.waiting.back(), 15u);
  for (const bool q : run.droppedQuiet) EXPECT_TRUE(q);
}

// ---- pre-roll --------------------------------------------------------------

TEST(PrerollTest, CollectsTheCountOrWhatCameBeforeTheEnd) {
  struct Case {
    int queued;
    bool close;
    int count;
    std::size_t expectChunks;
    bool expectOK;
  };
  for (const Case& c : {Case{5, false, 5, 5, true}, Case{7, true, 15, 7, true}, Case{0, true, 15, 0, false},
                        Case{20, false, 15, 15, true}}) {
    SCOPED_TRACE(c.queued);
    base::SpscRing chunks(64, audio::kPCMChunkBytes);
    for (int i = 0; i < c.queued; ++i) chunks.tryPush(audio::PCMChunk(audio::kPCMChunkBytes, std::uint8_t(i)));
    if (c.close) chunks.close();
    const auto p = receive::collectPCMPreroll(chunks, c.count, [] { return true; });
    EXPECT_EQ(p.ok, c.expectOK);
    ASSERT_EQ(p.chunks, c.expectChunks);
    // The pre-roll stays queued for the playback, in arrival order.
    std::span<const std::uint8_t> chunk;
    for (int i = 0; i < c.queued; ++i) {
      ASSERT_TRUE(chunks.tryTake(chunk));
      EXPECT_EQ(chunk[0], i) << "in arrival order";
    }
  }
}

TEST(PrerollTest, EndsSoonAfterTheLinkStops) {
  base::SpscRing chunks(8, audio::kPCMChunkBytes);
  chunks.tryPush(audio::PCMChunk(audio::kPCMChunkBytes));
  std::atomic<bool> live{true};
  auto collect = std::async(std::launch::async, [&] {
    return receive::collectPCMPreroll(chunks, 15, [&] { return live.load(); });
  });
  std::this_thread::sleep_for(50ms);
  live = false;
  ASSERT_EQ(collect.wait_for(2s), std::future_status::ready);
  const auto p = collect.get();
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.chunks, 0u);
}

// ---- playback on a real output -------------------------------------------

class PlaybackTest : public pulse::PulseTest {
 protected:
  std::unique_ptr<audio::WaveOutDriver> driver_ = audio::systemWaveOut();

  std::uint32_t sinkID(const char* sink) {
    const auto devices = driver_->devices();
    const auto it = std::find(devices.begin(), devices.end(), std::optional<std::string>(sink));
    if (it == devices.end()) {
      ADD_FAILURE() << "no output named " << sink;
      return audio::kWaveMapper;
    }
    return static_cast<std::uint32_t>(it - devices.begin());
  }

  // What the hooks saw.
  struct Hooks {
    std::mutex mu;
    std::vector<std::vector<std::uint8_t>> metered;
    int clears = 0;
    int readies = 0;
    Clock::time_point readyAt{};

    receive::MeterHook meter() {
      return [this](std::span<const std::uint8_t> pcm) {
        std::lock_guard lock(mu);
        metered.emplace_back(pcm.begin(), pcm.end());
      };
    }
    receive::ClearHook clear() {
      return [this] {
        std::lock_guard lock(mu);
        ++clears;
      };
    }
    receive::ReadyStep ready() {
      return [this] {
        std::lock_guard lock(mu);
        ++readies;
        readyAt = Clock::now();
      };
    }
  };

  // Runs the playback on its own task, as the session does.
  std::future<bool> startPlayback(PCMPipe& pipe, std::uint32_t device, std::atomic<bool>& live, Hooks& hooks,
                                  int latency) {
    return std::async(std::launch::async, [&, device, latency] {
      return receive::playPCMWithLatency(pipe, device, live, hooks.meter(), hooks.clear(), hooks.ready(),
                                         core::Latency::orDefault(latency));
    });
  }
};

// Writes 20 ms blocks into the pipe at the pace a decoder would deliver
// them, optionally pausing once; returns when done or the pipe is closed.
struct PacedWriter {
  std::vector<std::uint8_t> pcm;
  std::size_t pauseAtBlock = SIZE_MAX;
  Clock::duration pause{};
  Clock::time_point firstWrite{};

  void run(PCMPipe& pipe) {
    auto next = Clock::now();
    for (std::size_t at = 0, block = 0; at < pcm.size(); at += audio::kPCMChunkBytes, ++block) {
      if (block == pauseAtBlock) {
        // A real gap, whatever backlog the pipe built up before it.
        std::this_thread::sleep_for(pause);
        next = Clock::now();
      }
      std::this_thread::sleep_until(next);
      if (block == 0) firstWrite = Clock::now();
      const auto n = std::min(audio::kPCMChunkBytes, pcm.size() - at);
      if (!pipe.write(std::span(pcm).subspan(at, n))) return;
      next += 20ms;
    }
  }
};

TEST_F(PlaybackTest, PlaysTheToneBehindTheLatency) {
  constexpr int kLatency = 300;
  auto recording = pulse::Recording::start(pulse::kSinkC);
  ASSERT_TRUE(recording) << recording.error().text;
  const auto recordDeadline = Clock::now() + 10s;
  while ((*recording)->size() == 0 && Clock::now() < recordDeadline) std::this_thread::sleep_for(1ms);
  ASSERT_GT((*recording)->size(), 0u) << "the monitor recording did not start";
  // Wall time of the recording's first sample.
  const auto recordStart =
      Clock::now() - std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(double((*recording)->size()) / 48000.0));

  PCMPipe pipe;
  std::atomic<bool> live{true};
  Hooks hooks;
  auto played = startPlayback(pipe, sinkID(pulse::kSinkC), live, hooks, kLatency);
  PacedWriter writer{tone::sinePCM(997.0, -12.0, 3 * 48000)};
  writer.run(pipe);
  pipe.closeWriter();
  ASSERT_EQ(played.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(played.get()) << "a stream that ends is a normal end";
  std::this_thread::sleep_for(100ms);
  const auto samples = (*recording)->stop();

  // The output opened once the latency's worth of chunks was there.
  EXPECT_EQ(hooks.readies, 1);
  const auto toReady = hooks.readyAt - writer.firstWrite;
  EXPECT_GE(toReady, std::chrono::milliseconds(kLatency - 40));
  EXPECT_LT(toReady, std::chrono::milliseconds(kLatency + 400));

  // ... and the sound began about the latency after the first chunk.
  const auto first = std::find_if(samples.begin(), samples.end(), [](int16_t s) { return std::abs(s) > 50; });
  ASSERT_NE(first, samples.end()) << "nothing was played";
  const auto onset = recordStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                       double(first - samples.begin()) / 48000.0));
  EXPECT_GE(onset - writer.firstWrite, std::chrono::milliseconds(kLatency - 40));
  EXPECT_LT(onset - writer.firstWrite, std::chrono::milliseconds(kLatency + 500));

  const std::vector<int16_t> played_(first, samples.end());
  const auto steady = tone::window(played_, 0.5, 1.5);
  ASSERT_EQ(steady.size(), 72000u);
  EXPECT_NEAR(tone::measureFrequency(steady), 997.0, 1.0);
  EXPECT_NEAR(tone::rmsDbfs(steady), tone::sineRmsDbfs(-12.0), 1.0);

  // Every played buffer went to the meter, whole; the levels were cleared
  // at the end.
  ASSERT_GT(hooks.metered.size(), 100u);
  for (const auto& m : hooks.metered) ASSERT_EQ(m.size(), audio::kWaveOutBufferBytes);
  const auto meteredSamples = tone::samplesFromPCM(hooks.metered[20]);
  EXPECT_NEAR(tone::rmsDbfs(meteredSamples), tone::sineRmsDbfs(-12.0), 1.0);
  EXPECT_GE(hooks.clears, 1);
}

TEST_F(PlaybackTest, PauseInTheStreamPlaysSilence) {
  PCMPipe pipe;
  std::atomic<bool> live{true};
  Hooks hooks;
  // Pre-roll of one chunk, queue of six: once the backlog has played (the
  // queue, a chunk in the pipe, one in the chunker, the device's four
  // buffers and whatever the sound system holds behind them), a late source
  // means silence: most of a one-second gap.
  auto played = startPlayback(pipe, sinkID(pulse::kSinkD), live, hooks, 20);
  PacedWriter writer{tone::sinePCM(440.0, -20.0, 48000), 25, 1000ms};
  writer.run(pipe);
  pipe.closeWriter();
  ASSERT_EQ(played.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(played.get());

  auto isSilent = [](const std::vector<std::uint8_t>& b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
  };
  const auto firstTone = std::find_if_not(hooks.metered.begin(), hooks.metered.end(), isSilent);
  const auto lastTone = std::find_if_not(hooks.metered.rbegin(), hooks.metered.rend(), isSilent).base();
  ASSERT_LT(firstTone, lastTone);
  const auto silent = std::count_if(firstTone, lastTone, isSilent);
  EXPECT_GE(silent, 20);
  EXPECT_LE(silent, 1000 / 20 + 10);
  // The silence is added, never played instead of audio: every one of the 50
  // chunks played, but for the last few still on the device when the stream
  // ended (those are cut short and never metered).
  const auto tone = std::count_if(hooks.metered.begin(), hooks.metered.end(),
                                  [&](const auto& b) { return !isSilent(b); });
  EXPECT_GE(tone, 50 - audio::kWaveOutBufferCount);
  EXPECT_LE(tone, 50);
}

TEST_F(PlaybackTest, StreamEndingEarlyStillPlaysWhatCame) {
  struct Case {
    const char* name;
    std::size_t bytes;
    int readies;
  };
  for (const Case& c : {Case{"SevenOfFifteen", 7 * audio::kPCMChunkBytes, 1}, Case{"Nothing", 0, 0},
                        Case{"HalfAChunk", 1001, 1}}) {
    SCOPED_TRACE(c.name);
    PCMPipe pipe;
    std::atomic<bool> live{true};
    Hooks hooks;
    auto played = startPlayback(pipe, sinkID(pulse::kSinkB), live, hooks, 300);
    const auto pcm = tone::sinePCM(440.0, -20.0, c.bytes / 2);
    if (!pcm.empty()) {
      ASSERT_TRUE(pipe.write(pcm));
    }
    pipe.closeWriter();
    ASSERT_EQ(played.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(played.get());
    EXPECT_EQ(hooks.readies, c.readies);
    EXPECT_GE(hooks.clears, 1);
  }
}

TEST_F(PlaybackTest, OutputThatDoesNotOpenFails) {
  PCMPipe pipe;
  std::atomic<bool> live{true};
  Hooks hooks;
  const auto missing = static_cast<std::uint32_t>(driver_->devices().size() + 5);
  auto played = startPlayback(pipe, missing, live, hooks, 20);
  // Enough for the pre-roll; the write may fail once the playback gave up.
  (void)pipe.write(tone::sinePCM(440.0, -20.0, 960));
  ASSERT_EQ(played.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(played.get());
  EXPECT_EQ(hooks.readies, 0);
  EXPECT_GE(hooks.clears, 1);
}

TEST_F(PlaybackTest, StoppingTheLinkEndsPlaybackAtEveryStage) {
  struct Case {
    const char* name;
    std::size_t chunksBeforeStop;  // the pre-roll is 15
    int readies;
  };
  for (const Case& c : {Case{"DuringPreroll", 3, 0}, Case{"WhilePlaying", 40, 1}}) {
    SCOPED_TRACE(c.name);
    PCMPipe pipe;
    std::atomic<bool> live{true};
    Hooks hooks;
    auto played = startPlayback(pipe, sinkID(pulse::kSinkB), live, hooks, 300);
    // The source keeps going after the stop, as libVLC would.
    std::atomic<std::size_t> written{0};
    std::jthread source([&](std::stop_token st) {
      const auto block = tone::sinePCM(440.0, -20.0, 960);
      auto next = Clock::now();
      while (!st.stop_requested() && pipe.write(block)) {
        written.fetch_add(1);
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
    });
    const auto deadline = Clock::now() + 10s;
    while (written.load() < c.chunksBeforeStop && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    live = false;
    const auto stoppedAt = Clock::now();
    ASSERT_EQ(played.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - stoppedAt, 1s);
    EXPECT_TRUE(played.get());
    EXPECT_EQ(hooks.readies, c.readies);
    EXPECT_GE(hooks.clears, 1);
    // The playback let go of the pipe: the source's next write fails.
    source.request_stop();
    source.join();
  }
}

}  // namespace
