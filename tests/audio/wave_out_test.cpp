// The platform's playback driver against a real sound server: PulseAudio on
// Linux, winmm under Wine (winepulse) on Windows, both served by the test
// daemon's null sinks. What the playback loop writes comes out of the
// sink's monitor at the frequency and level it was written, at the pace the
// device plays it.
#include "audio/wave_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/pulse_fixture.h"
#include "support/tone.h"

namespace {

using namespace std::chrono_literals;
using audio::kMMNoError;
using Clock = std::chrono::steady_clock;

class WaveOutTest : public pulse::PulseTest {
 protected:
  std::unique_ptr<audio::WaveOutDriver> driver_ = audio::systemWaveOut();

  // A sink's device identifier, by its name in the device list.
  std::uint32_t sinkID(const char* sink) {
    const auto devices = driver_->devices();
    const auto it = std::find(devices.begin(), devices.end(), std::optional<std::string>(sink));
    if (it == devices.end()) {
      ADD_FAILURE() << "no output named " << sink;
      return audio::kWaveMapper;
    }
    return static_cast<std::uint32_t>(it - devices.begin());
  }

  // Plays `pcm` the way the receive playback does: four buffers in
  // rotation, each written again once it has played. Returns how long the
  // writing took.
  Clock::duration play(audio::WaveOut& w, std::span<const std::uint8_t> pcm) {
    for (int i = 0; i < audio::kWaveOutBufferCount; ++i) EXPECT_EQ(w.prepare(i), kMMNoError);
    const auto start = Clock::now();
    const auto deadline = start + 20s;
    bool written[audio::kWaveOutBufferCount] = {};
    int index = 0;
    for (std::size_t at = 0; at < pcm.size(); at += audio::kWaveOutBufferBytes) {
      if (written[index]) {
        while (!w.done(index) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(w.done(index)) << "playback stalled";
        if (!w.done(index)) break;
      }
      const auto chunk = pcm.subspan(at, std::min(audio::kWaveOutBufferBytes, pcm.size() - at));
      EXPECT_EQ(w.write(index, chunk), kMMNoError);
      written[index] = true;
      index = (index + 1) % audio::kWaveOutBufferCount;
    }
    // Let the last buffers play out before the caller resets (winmm marks a
    // buffer done once its own mixer has taken it, a little before it is heard).
    for (int i = 0; i < audio::kWaveOutBufferCount; ++i)
      while (written[i] && !w.done(i) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const auto took = Clock::now() - start;
    std::this_thread::sleep_for(300ms);
    return took;
  }

  void finish(audio::WaveOut& w) {
    EXPECT_EQ(w.reset(), kMMNoError);
    for (int i = 0; i < audio::kWaveOutBufferCount; ++i) EXPECT_EQ(w.unprepare(i), kMMNoError);
    EXPECT_EQ(w.close(), kMMNoError);
  }
};

TEST_F(WaveOutTest, ListsEveryTestSink) {
  const auto devices = driver_->devices();
  std::vector<std::size_t> at;
  for (const char* sink : pulse::kTestSinks) {
    const auto it = std::find(devices.begin(), devices.end(), std::optional<std::string>(sink));
    ASSERT_NE(it, devices.end()) << sink;
    at.push_back(static_cast<std::size_t>(it - devices.begin()));
  }
#ifndef _WIN32
  // Sinks in the server's index order: the order the daemon made them.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
#endif
  for (const auto& d : devices) {
    ASSERT_TRUE(d);
    EXPECT_LE(base::utf16(*d).size(), audio::kWaveOutNameUnits) << *d;
  }
}

struct ToneCase {
  const char* name;
  const char* sink;  // nullptr: the default output
  double frequency;
  double peakDbfs;
};

class WaveOutTones : public WaveOutTest, public ::testing::WithParamInterface<ToneCase> {};

// The level of the median 20 ms block among those that carry sound, and how
// many do. Wine's winmm mixer can starve on a busy machine and leave
// stretches of digital silence where it dropped what it was given; the
// blocks that were played still carry the tone's level, and a wrong level
// shows in all of them.
struct BlockLevels {
  double median = -1000.0;
  std::size_t sounding = 0;
};

BlockLevels soundingBlockLevels(std::span<const int16_t> samples) {
  std::vector<double> levels;
  const std::size_t block = tone::kSampleRate / 50;
  for (std::size_t at = 0; at + block <= samples.size(); at += block) {
    const auto b = samples.subspan(at, block);
    if (std::all_of(b.begin(), b.end(), [](int16_t s) { return s == 0; })) continue;
    levels.push_back(tone::rmsDbfs(b));
  }
  if (levels.empty()) return {};
  std::sort(levels.begin(), levels.end());
  return {levels[levels.size() / 2], levels.size()};
}

TEST_P(WaveOutTones, PlaysAToneAtItsPaceFrequencyAndLevel) {
  const ToneCase& c = GetParam();
  const char* sink = c.sink ? c.sink : pulse::kDefaultSink;
  const std::uint32_t device = c.sink ? sinkID(c.sink) : audio::kWaveMapper;
  auto recording = pulse::Recording::start(sink);
  ASSERT_TRUE(recording) << recording.error().text;
  auto opened = driver_->open(device);
  ASSERT_TRUE(opened) << "open: " << opened.error();

  const auto pcm = tone::sinePCM(c.frequency, c.peakDbfs, 2 * 48000);
  const auto took = play(**opened, pcm);
  finish(**opened);
  // Buffers come back as they are played, not as fast as they are written:
  // 2 s of sound cannot have been taken much faster than 2 s (three buffers
  // are still queued at the end, one more may sit in the server).
  EXPECT_GT(took, 1700ms);
  EXPECT_LT(took, 15s);

  // "Done" means the driver took a buffer, not that it was heard: Wine's
  // winmm mixer holds another ~100 ms, more on a busy machine, so give the
  // tail time to reach the monitor before the recording stops.
  std::this_thread::sleep_for(1s);
  const auto samples = (*recording)->stop();
  // The recording starts before the playback: find where the tone begins.
  const auto first = std::find_if(samples.begin(), samples.end(), [](int16_t s) { return s != 0; });
  ASSERT_NE(first, samples.end()) << "nothing was played";
  const std::vector<int16_t> played(first, samples.end());
  const auto steady = tone::window(played, 0.5, 1.0);
  ASSERT_EQ(steady.size(), 48000u);
#ifndef _WIN32
  // PulseAudio itself drops nothing: the whole second is the tone, at its level.
  EXPECT_NEAR(tone::measureFrequency(steady), c.frequency, 1.0);
  EXPECT_NEAR(tone::rmsDbfs(steady), tone::sineRmsDbfs(c.peakDbfs), 1.0);
#else
  // Under Wine the played blocks may come with gaps, even a first stray
  // block and then a stretch of silence: judge everything that came out.
  EXPECT_NEAR(tone::measureFrequency(played), c.frequency, 1.0);
  const auto blocks = soundingBlockLevels(played);
  EXPECT_GE(blocks.sounding, 25u) << "less than half a second of the tone came out";
  EXPECT_NEAR(blocks.median, tone::sineRmsDbfs(c.peakDbfs), 1.0);
#endif
}

INSTANTIATE_TEST_SUITE_P(Outputs, WaveOutTones,
                         ::testing::Values(ToneCase{"ChosenSink", pulse::kSinkC, 997.0, -12.0},
                                           ToneCase{"DefaultOutput", nullptr, 1500.0, -20.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The buffer rules the playback relies on, the same on both drivers.
TEST_F(WaveOutTest, BufferLifecycleFollowsWaveOut) {
  auto opened = driver_->open(sinkID(pulse::kSinkB));
  ASSERT_TRUE(opened) << opened.error();
  audio::WaveOut& w = **opened;
  const std::vector<std::uint8_t> silence(audio::kWaveOutBufferBytes, 0);
  EXPECT_EQ(w.write(0, silence), audio::kWaveUnprepared);
  EXPECT_FALSE(w.done(0));
  for (int i = 0; i < audio::kWaveOutBufferCount; ++i) ASSERT_EQ(w.prepare(i), kMMNoError);
  EXPECT_EQ(w.prepare(audio::kWaveOutBufferCount), audio::kMMInvalidParam);
  // Four buffers queued at once: the last is still waiting behind the others.
  for (int i = 0; i < audio::kWaveOutBufferCount; ++i) ASSERT_EQ(w.write(i, silence), kMMNoError);
  EXPECT_FALSE(w.done(3));
  EXPECT_EQ(w.unprepare(3), audio::kWaveStillPlaying);
  // The first plays and comes back within a generous time.
  const auto deadline = Clock::now() + 5s;
  while (!w.done(0) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(w.done(0));
  // Reset hands every buffer back.
  ASSERT_EQ(w.reset(), kMMNoError);
  for (int i = 0; i < audio::kWaveOutBufferCount; ++i) EXPECT_TRUE(w.done(i)) << i;
  // Written again, a buffer is no longer done and holds what was written,
  // a short block followed by zeros.
  const std::vector<std::uint8_t> shortBlock(100, 7);
  ASSERT_EQ(w.write(1, shortBlock), kMMNoError);
  EXPECT_EQ(w.data(1)[99], 7);
  EXPECT_EQ(w.data(1)[100], 0);
  EXPECT_EQ(w.data(1).size(), audio::kWaveOutBufferBytes);
  finish(w);
}

TEST_F(WaveOutTest, UnknownDeviceIsRefused) {
  const auto count = static_cast<std::uint32_t>(driver_->devices().size());
  auto opened = driver_->open(count + 3);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), audio::kMMBadDeviceID);
}

// Closing by letting go: a device dropped while playing releases itself.
TEST_F(WaveOutTest, DroppedWhilePlayingCleansUp) {
  const auto pcm = tone::sinePCM(440.0, -30.0, audio::kWaveOutBufferBytes / 2);
  for (int round = 0; round < 3; ++round) {
    auto opened = driver_->open(sinkID(pulse::kSinkD));
    ASSERT_TRUE(opened) << opened.error();
    for (int i = 0; i < audio::kWaveOutBufferCount; ++i) {
      ASSERT_EQ((*opened)->prepare(i), kMMNoError);
      ASSERT_EQ((*opened)->write(i, pcm), kMMNoError);
    }
    std::this_thread::sleep_for(30ms);
  }
}

#ifndef _WIN32
// An output that goes away while playing (a device unplugged): the queued
// buffers come back and the next write fails, so the playback ends with an
// error instead of waiting forever for buffers that will never play.
TEST_F(WaveOutTest, SinkRemovedWhilePlayingFailsTheNextWrite) {
  auto module = pulse::loadSink("sonvale_out_tmp");
  ASSERT_TRUE(module) << module.error().text;
  auto opened = driver_->open(sinkID("sonvale_out_tmp"));
  if (!opened) {
    (void)pulse::unloadModule(*module);
    FAIL() << "open: " << opened.error();
  }
  audio::WaveOut& w = **opened;
  const std::vector<std::uint8_t> silence(audio::kWaveOutBufferBytes, 0);
  for (int i = 0; i < audio::kWaveOutBufferCount; ++i) {
    ASSERT_EQ(w.prepare(i), kMMNoError);
    ASSERT_EQ(w.write(i, silence), kMMNoError);
  }
  ASSERT_TRUE(pulse::unloadModule(*module));
  const auto deadline = Clock::now() + 5s;
  auto allDone = [&] {
    for (int i = 0; i < audio::kWaveOutBufferCount; ++i)
      if (!w.done(i)) return false;
    return true;
  };
  while (!allDone() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(allDone());
  audio::MMResult r = kMMNoError;
  // The server's word that the stream is gone may trail the buffers' return.
  while ((r = w.write(0, silence)) == kMMNoError && Clock::now() < deadline) {
    while (!w.done(0) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(r, audio::kMMNoDriver);
  finish(w);
}
#endif

}  // namespace
