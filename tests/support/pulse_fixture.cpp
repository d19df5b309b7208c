/*
 * Holds what the sound tests share whichever way sound is played and recorded: device names, the
 * daemon's script, a timed recording and a sink with a tone of its own. ToneSink joins a loaded
 * sink module to a Playback, and playIntoOwnSink adds the lookup of the matching capture entry.
 * PulseTest fetches the process's one server before each test.
 */
#include "support/pulse_fixture.h"

#include <gtest/gtest.h>

#include "audio/input_names.h"
#include "audio/wave_in.h"

#include <chrono>
#include <thread>
#include <utility>

namespace pulse {

std::string monitorName(std::string_view sink) { return "Monitor of " + std::string(sink); }

std::string monitorInputName(std::string_view sink) {
  // The text up to the bracket is part of the match, so "sonvale_a" does not find the monitor of a
  // sink named "sonvale_ab".
  const std::string prefix = monitorName(sink) + " [entrada ";
  auto driver = audio::systemWaveIn();
  for (const auto& name : audio::nativeInputNames(*driver)) {
    if (name.starts_with(prefix)) return name;
  }
  return {};
}

std::string daemonScript(std::string_view socketPath) {
  std::string s;
  for (const char* sink : kTestSinks) {
    s += "load-module module-null-sink sink_name=";
    s += sink;
    s += " rate=48000 channels=1 sink_properties=device.description=";
    s += sink;
    s += "\n";
  }
  // The defaults come after the loop because they name sinks that it loads.
  s += "set-default-sink ";
  s += kDefaultSink;
  s += "\nset-default-source ";
  s += kDefaultSourceSink;
  s += ".monitor\n";
  // Last, so that a client that gets in finds the sinks already there.
  s += "load-module module-native-protocol-unix auth-anonymous=1 socket=";
  s += socketPath;
  s += "\n";
  return s;
}

base::Result<std::vector<int16_t>> recordMonitor(std::string_view sink, double seconds) {
  auto r = Recording::start(sink);
  if (!r) return std::unexpected(r.error());
  // 0.5 s at 48000 Hz makes 24000 samples.
  const auto wanted = static_cast<std::size_t>(seconds * kRate);
  // The 10 s on top allow for a slow start of the stream.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 10.0);
  while ((*r)->size() < wanted) {
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected(base::errorf("gravação de %s parou em %llu amostras", std::string(sink).c_str(),
                                          static_cast<unsigned long long>((*r)->size())));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto samples = (*r)->stop();
  // The recording ran on after the last size check, so this only cuts the surplus at the end.
  samples.resize(wanted);
  return samples;
}

base::Result<std::unique_ptr<ToneSink>> ToneSink::start(std::string_view sink, std::vector<int16_t> samples) {
  auto module = loadSink(sink);
  if (!module) return std::unexpected(module.error());
  std::unique_ptr<ToneSink> t(new ToneSink());
  t->sink_ = std::string(sink);
  // Set before the sound starts, because the destructor unloads the sink by this number.
  t->module_ = *module;
  auto play = Playback::start(sink, std::move(samples));
  if (!play) return std::unexpected(play.error());  // `t` takes the sink away again
  t->playback_ = std::move(*play);
  return t;
}

base::Status ToneSink::play(std::vector<int16_t> samples) {
  // The old sound ends first, so the two never mix. If the new one fails to start, the sink stays,
  // silent.
  playback_.reset();
  auto p = Playback::start(sink_, std::move(samples));
  if (!p) return std::unexpected(p.error());
  playback_ = std::move(*p);
  return {};
}

ToneSink::~ToneSink() {
  // The stream ends before its sink is unloaded.
  playback_.reset();
  (void)unloadModule(module_);
}

std::string playIntoOwnSink(std::string_view sink, std::vector<int16_t> samples, std::unique_ptr<ToneSink>& holder) {
  auto t = ToneSink::start(sink, std::move(samples));
  if (!t) {
    ADD_FAILURE() << "no sink " << sink << ": " << t.error().text;
    return {};
  }
  // Handed over before the lookup: even when "" is returned, the caller owns a sink that is
  // playing.
  holder = std::move(*t);
  std::string name = monitorInputName(sink);
  if (name.empty()) ADD_FAILURE() << "no input for " << monitorName(sink);
  return name;
}

void PulseTest::SetUp() {
  auto s = Server::shared();
#ifdef _WIN32
  if (!s) GTEST_SKIP() << s.error().text;
#else
  ASSERT_TRUE(s) << s.error().text;
#endif
  // Borrowed: the shared server outlives the test. After a skip or failure above, this line is not
  // reached and the test body does not run.
  server_ = *s;
}

}  // namespace pulse
