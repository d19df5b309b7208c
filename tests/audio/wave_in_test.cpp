// The platform's capture driver against a real sound server: PulseAudio on
// Linux, winmm under Wine (winepulse) on Windows, both served by the test
// daemon's null sinks. A tone played into a sink comes back from its
// monitor in 1920-byte buffers, at 48 kHz, at the level it was played.
#include "audio/wave_in.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "audio/input_names.h"
#include "base/text.h"
#include "support/pulse_fixture.h"
#include "support/test_folder.h"
#include "support/tone.h"

namespace {

using namespace std::chrono_literals;
using audio::kMMNoError;
using Clock = std::chrono::steady_clock;

class WaveInTest : public pulse::PulseTest {
 protected:
  std::unique_ptr<audio::WaveInDriver> driver_ = audio::systemWaveIn();

  // The identifier of a sink's monitor, found the way the sender finds it:
  // through its entry in the input list.
  std::uint32_t monitorID(const char* sink) {
    const std::string prefix = pulse::monitorName(sink) + " [entrada ";
    for (const auto& name : audio::nativeInputNames(*driver_)) {
      if (!name.starts_with(prefix)) continue;
      auto id = audio::nativeInputID(*driver_, name);
      EXPECT_TRUE(id) << id.error().text;
      return id ? *id : audio::kWaveMapper;
    }
    ADD_FAILURE() << "no input for " << pulse::monitorName(sink);
    return audio::kWaveMapper;
  }

  // Captures `seconds` the way the send session does: four buffers polled
  // in rotation, each taken and queued again. Every buffer must come back
  // full.
  std::vector<int16_t> capture(std::uint32_t device, double seconds) {
    auto opened = driver_->open(device);
    EXPECT_TRUE(opened) << "open: " << opened.error();
    if (!opened) return {};
    audio::WaveIn& w = **opened;
    for (int i = 0; i < audio::kWaveInBufferCount; ++i) {
      EXPECT_EQ(w.prepare(i), kMMNoError);
      EXPECT_EQ(w.add(i), kMMNoError);
    }
    EXPECT_EQ(w.start(), kMMNoError);
    std::vector<int16_t> samples;
    const auto wanted = static_cast<std::size_t>(seconds * audio::kWaveInSampleRate);
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds) + 10s;
    int index = 0;
    while (samples.size() < wanted && Clock::now() < deadline) {
      if (!w.done(index)) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const std::uint32_t n = w.bytesRecorded(index);
      EXPECT_EQ(n, audio::kWaveInBufferBytes);
      const auto got = tone::samplesFromPCM(w.data(index).first(std::min<std::size_t>(n, audio::kWaveInBufferBytes)));
      samples.insert(samples.end(), got.begin(), got.end());
      EXPECT_EQ(w.add(index), kMMNoError);
      index = (index + 1) % audio::kWaveInBufferCount;
    }
    EXPECT_GE(samples.size(), wanted) << "capture stalled";
    EXPECT_EQ(w.reset(), kMMNoError);
    for (int i = 0; i < audio::kWaveInBufferCount; ++i) {
      EXPECT_TRUE(w.done(i)) << "reset hands every buffer back";
      EXPECT_EQ(w.unprepare(i), kMMNoError);
    }
    EXPECT_EQ(w.close(), kMMNoError);
    return samples;
  }
};

TEST_F(WaveInTest, ListsEveryTestSinksMonitor) {
  const auto devices = driver_->devices();
  std::vector<std::size_t> at;
  for (const char* sink : pulse::kTestSinks) {
    const auto it = std::find(devices.begin(), devices.end(), std::optional(pulse::monitorName(sink)));
    ASSERT_NE(it, devices.end()) << pulse::monitorName(sink);
    at.push_back(static_cast<std::size_t>(it - devices.begin()));
  }
#ifndef _WIN32
  // Our PulseAudio backend lists sources in the server's index order, so
  // the monitors come in the order the daemon made the sinks. (Wine's winmm
  // has an order of its own.)
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
#endif
  for (const auto& d : devices) {
    ASSERT_TRUE(d);
    EXPECT_LE(base::utf16(*d).size(), audio::kWaveInNameUnits) << *d;
  }
}

TEST_F(WaveInTest, CapturesAToneFromTheChosenInput) {
  // Something different on a neighbouring sink must not leak in.
  auto other = pulse::Playback::start(pulse::kSinkD, tone::sineSamples(440.0, -6.0, 48000));
  ASSERT_TRUE(other) << other.error().text;
  auto play = pulse::Playback::start(pulse::kSinkC, tone::sineSamples(997.0, -12.0, 48000));
  ASSERT_TRUE(play) << play.error().text;

  const auto samples = capture(monitorID(pulse::kSinkC), 2.0);
  const auto steady = tone::window(samples, 1.0, 1.0);
  ASSERT_EQ(steady.size(), 48000u);
  EXPECT_NEAR(tone::measureFrequency(steady), 997.0, 1.0);
  EXPECT_NEAR(tone::rmsDbfs(steady), tone::sineRmsDbfs(-12.0), 1.0);
}

TEST_F(WaveInTest, DefaultDeviceIsTheServersDefaultSource) {
  auto play = pulse::Playback::start(pulse::kDefaultSourceSink, tone::sineSamples(1500.0, -20.0, 48000));
  ASSERT_TRUE(play) << play.error().text;
  const auto samples = capture(audio::kWaveMapper, 1.5);
  const auto steady = tone::window(samples, 0.75, 0.75);
  ASSERT_FALSE(steady.empty());
  EXPECT_NEAR(tone::measureFrequency(steady), 1500.0, 1.0);
  EXPECT_NEAR(tone::rmsDbfs(steady), tone::sineRmsDbfs(-20.0), 1.0);
}

// The buffer rules the send session relies on, the same on both drivers.
TEST_F(WaveInTest, BufferLifecycleFollowsWaveIn) {
  auto opened = driver_->open(monitorID(pulse::kSinkA));
  ASSERT_TRUE(opened) << opened.error();
  audio::WaveIn& w = **opened;
  EXPECT_EQ(w.add(0), audio::kWaveUnprepared);
  ASSERT_EQ(w.prepare(0), kMMNoError);
  ASSERT_EQ(w.prepare(1), kMMNoError);
  ASSERT_EQ(w.add(0), kMMNoError);
  ASSERT_EQ(w.add(1), kMMNoError);
  EXPECT_FALSE(w.done(0));
  EXPECT_EQ(w.unprepare(0), audio::kWaveStillPlaying);
  ASSERT_EQ(w.start(), kMMNoError);
  // The first buffer fills and comes back whole within a generous time.
  const auto deadline = Clock::now() + 5s;
  while (!w.done(0) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(w.done(0));
  EXPECT_EQ(w.bytesRecorded(0), audio::kWaveInBufferBytes);
  // Reset returns the one still queued, with at most a buffer's worth.
  ASSERT_EQ(w.reset(), kMMNoError);
  EXPECT_TRUE(w.done(1));
  EXPECT_LE(w.bytesRecorded(1), audio::kWaveInBufferBytes);
  // Queued again, a buffer starts empty.
  ASSERT_EQ(w.add(0), kMMNoError);
  EXPECT_FALSE(w.done(0));
  EXPECT_EQ(w.bytesRecorded(0), 0u);
  ASSERT_EQ(w.reset(), kMMNoError);
  EXPECT_EQ(w.unprepare(0), kMMNoError);
  EXPECT_EQ(w.unprepare(1), kMMNoError);
  EXPECT_EQ(w.close(), kMMNoError);
}

TEST_F(WaveInTest, UnknownDeviceIsRefused) {
  const auto count = static_cast<std::uint32_t>(driver_->devices().size());
  auto opened = driver_->open(count + 3);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), audio::kMMBadDeviceID);
}

// Closing by letting go: a device dropped while capturing releases itself.
TEST_F(WaveInTest, DroppedWhileCapturingCleansUp) {
  for (int round = 0; round < 3; ++round) {
    auto opened = driver_->open(monitorID(pulse::kSinkB));
    ASSERT_TRUE(opened) << opened.error();
    for (int i = 0; i < audio::kWaveInBufferCount; ++i) {
      ASSERT_EQ((*opened)->prepare(i), kMMNoError);
      ASSERT_EQ((*opened)->add(i), kMMNoError);
    }
    ASSERT_EQ((*opened)->start(), kMMNoError);
    std::this_thread::sleep_for(30ms);
  }
}

#ifndef _WIN32
// Sound that finds no buffer queued is lost and counted as an overrun: here
// the one buffer comes back full and is not queued again for a while.
TEST_F(WaveInTest, SoundWithNoBufferQueuedCountsAsOverruns) {
  auto opened = driver_->open(monitorID(pulse::kSinkA));
  ASSERT_TRUE(opened) << opened.error();
  audio::WaveIn& w = **opened;
  ASSERT_EQ(w.prepare(0), kMMNoError);
  ASSERT_EQ(w.add(0), kMMNoError);
  ASSERT_EQ(w.start(), kMMNoError);
  ASSERT_TRUE(w.waitDone(0, 5000ms));
  EXPECT_EQ(w.overruns(), 0u) << "nothing was lost while the buffer was queued";
  const auto deadline = Clock::now() + 10s;
  while (w.overruns() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_GT(w.overruns(), 0u);
  ASSERT_EQ(w.reset(), kMMNoError);
  EXPECT_EQ(w.unprepare(0), kMMNoError);
  EXPECT_EQ(w.close(), kMMNoError);
}

// A source that goes away while capturing (a device unplugged, the server
// restarted): the buffers come back and queuing one again fails, so the
// sender ends its session with an error and retries instead of waiting
// forever for sound that will not come.
// divadir.log of an installation in a folder of the test's own, for as long
// as the object lives.
class ScopedAppData {
 public:
  ScopedAppData() {
    if (const char* old = ::getenv("LOCALAPPDATA")) old_ = old;
    ::setenv("LOCALAPPDATA", folder_.path().c_str(), 1);
  }
  ~ScopedAppData() {
    if (old_) ::setenv("LOCALAPPDATA", old_->c_str(), 1);
    else ::unsetenv("LOCALAPPDATA");
  }
  std::string log() const { return fixture::readFile(folder_.path() / "Sonvale" / "DIVadir" / "divadir.log"); }

 private:
  fixture::TempFolder folder_;
  std::optional<std::string> old_;
};

TEST_F(WaveInTest, SourceRemovedWhileCapturingFailsTheNextAdd) {
  ScopedAppData appData;
  auto module = pulse::loadSink("sonvale_tmp");
  ASSERT_TRUE(module) << module.error().text;
  auto opened = driver_->open(monitorID("sonvale_tmp"));
  if (!opened) {
    (void)pulse::unloadModule(*module);
    FAIL() << "open: " << opened.error();
  }
  audio::WaveIn& w = **opened;
  for (int i = 0; i < audio::kWaveInBufferCount; ++i) {
    ASSERT_EQ(w.prepare(i), kMMNoError);
    ASSERT_EQ(w.add(i), kMMNoError);
  }
  ASSERT_EQ(w.start(), kMMNoError);
  ASSERT_TRUE(pulse::unloadModule(*module));

  const auto deadline = Clock::now() + 10s;
  audio::MMResult added = kMMNoError;
  int index = 0;
  while (added == kMMNoError && Clock::now() < deadline) {
    if (!w.done(index)) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    added = w.add(index);
    index = (index + 1) % audio::kWaveInBufferCount;
  }
  EXPECT_NE(added, kMMNoError) << "capture went on after its source was removed";
  EXPECT_EQ(w.add(index), added);
  EXPECT_EQ(w.reset(), kMMNoError);
  for (int i = 0; i < audio::kWaveInBufferCount; ++i) EXPECT_EQ(w.unprepare(i), kMMNoError);
  EXPECT_EQ(w.close(), kMMNoError);
  // The cause is in the log once, in PulseAudio's words, beside the code
  // the sender reports.
  const std::string log = appData.log();
  EXPECT_EQ(fixture::countOf(log, "PulseAudio, microfone (código " + std::to_string(added) + "): "), 1u) << log;
  EXPECT_EQ(fixture::countOf(log, "\n"), 3u) << log;  // the header's two line ends and this line's
}

// No server to talk to: no devices, and opening says there is no driver.
TEST_F(WaveInTest, NoServerMeansNoDevices) {
  ScopedAppData appData;
  const std::string saved = server_->address();
  ::setenv("PULSE_SERVER", "unix:/nonexistent/divadir/native", 1);
  const auto devices = driver_->devices();
  auto opened = driver_->open(audio::kWaveMapper);
  const auto names = audio::nativeInputNames(*driver_);
  ::setenv("PULSE_SERVER", saved.c_str(), 1);
  EXPECT_TRUE(devices.empty());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), audio::kMMNoDriver);
  EXPECT_EQ(names, std::vector<std::string>{"Padrão do sistema"});
  // "falha ao abrir microfone: 6" alone would not say why: the log does.
  const std::string log = appData.log();
  EXPECT_EQ(fixture::countOf(log, "\nPulseAudio, microfone (código 6): Connection refused\n"), 1u) << log;
}
#endif

}  // namespace
