// A sound server that hangs under a playing receive link: the link must not
// go on showing "conectado" over silence. Its playback notices that the
// output stopped taking audio, the attempt fails with a log line and the
// link retries; and the program still ends promptly when stopped, with the
// server still hung.
//
// divadir-cli plays on a PulseAudio daemon of this test's own (the one the
// other tests share must not be frozen), reading an AAC tone that FFmpeg
// publishes through the relay. Loopback address 127.0.0.124.
//
// The other side of the same rule: the receiving program itself stopped for
// a few seconds (SIGSTOP, a suspended session) while the sound server went
// on. Its clock jumped, but the output hands buffers back as soon as the
// program runs again: that is no failed output, and the link stays up.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_fixture.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"
#include "support/tone.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fixture::ChildProcess;

constexpr const char* kAddress = "127.0.0.124";

class StalledOutputTest : public fixture::CliTest {
 protected:
  void TearDown() override {
    cli_.reset();
    publisher_.reset();
    sound_.reset();
    CliTest::TearDown();
  }

  // A private sound server, FFmpeg publishing an AAC tone as "palco" and
  // divadir-cli playing it on receive link 1, connected.
  void startPlayingLink() {
    startRelay(kAddress);
    auto sound = pulse::PrivateServer::start();
    ASSERT_TRUE(sound) << sound.error().text;
    sound_ = std::move(*sound);
    auto pub = ChildProcess::start(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
         "sine=frequency=1000:sample_rate=48000", "-ac", "1", "-c:a", "aac", "-b:a", "96k", "-f", "mpegts",
         std::string("srt://") + kAddress + ":8890?streamid=publish:palco&pkt_size=1316&mode=caller&transtype=live"},
        {.name = "ffmpeg publisher"});
    ASSERT_TRUE(pub) << pub.error().text;
    publisher_ = std::move(*pub);

    auto cli = ChildProcess::start({"/usr/bin/env", "PULSE_SERVER=" + sound_->address(),
                                    "LOCALAPPDATA=" + appData().string(), fixture::cliBinary(), "run", "--server",
                                    kAddress, "--receive1", "palco", "--latency", "100"},
                                   {.name = "divadir-cli", .captureStdout = true});
    ASSERT_TRUE(cli) << cli.error().text;
    cli_ = std::move(*cli);
    ASSERT_TRUE(cli_->waitForLine(kConnected, 60s)) << cli_->output() << fixture::readFile(logFile());
  }

  static constexpr const char* kConnected = "{\"event\":\"state\",\"link\":\"receive1\",\"state\":2,";
  static constexpr const char* kFailed = "{\"event\":\"state\",\"link\":\"receive1\",\"state\":3,";

  std::unique_ptr<pulse::PrivateServer> sound_;
  std::unique_ptr<ChildProcess> publisher_;
};

TEST_F(StalledOutputTest, AHungSoundServerFailsTheAttemptAndNeverHoldsTheExit) {
  ASSERT_NO_FATAL_FAILURE(startPlayingLink());

  // The server hangs: nothing it was handed is played any more.
  ASSERT_TRUE(sound_->freeze());
  const auto frozenAt = Clock::now();
  ASSERT_TRUE(cli_->waitForLine(kFailed, 60s)) << cli_->output() << fixture::readFile(logFile());
  EXPECT_LT(Clock::now() - frozenAt, 30s);
  EXPECT_TRUE(fixture::waitUntil(
      [&] {
        return fixture::readFile(logFile()).find("Falha na recepção IP: a saída de áudio do sistema não abriu") !=
               std::string::npos;
      },
      10s))
      << fixture::readFile(logFile());

  // "Parar" with the server still hung: the program ends on its own, within
  // its bounded waits, whatever the output is doing.
  ASSERT_TRUE(cli_->signal(SIGTERM));
  const auto stopAt = Clock::now();
  const auto st = cli_->waitForExit(45s);
  ASSERT_TRUE(st) << "divadir-cli hangs at exit\n" << cli_->output() << fixture::readFile(logFile());
  EXPECT_LT(Clock::now() - stopAt, 30s);
  EXPECT_TRUE(st->exited && (st->code == 0 || st->code == 3)) << st->describe() << "\n" << cli_->output();
  sound_->thaw();
}

// The receiving program frozen for 3.5 s, more than the output's stall
// limit, three times over: each time the output resumes as soon as the
// program does, so the link never leaves "conectado", nothing is logged as a
// failure, and the tone still plays afterwards.
TEST_F(StalledOutputTest, AFrozenProgramThatWakesKeepsItsLink) {
  ASSERT_NO_FATAL_FAILURE(startPlayingLink());
  std::this_thread::sleep_for(2s);

  for (int freeze = 1; freeze <= 3; ++freeze) {
    ASSERT_TRUE(cli_->signal(SIGSTOP));
    std::this_thread::sleep_for(3500ms);
    ASSERT_TRUE(cli_->signal(SIGCONT));
    // Well past the moment a wrongly judged stall ends the attempt.
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(cli_->output().find(kFailed), std::string::npos)
        << "freeze " << freeze << " dropped the link\n"
        << cli_->output() << fixture::readFile(logFile());
  }
  const std::string log = fixture::readFile(logFile());
  EXPECT_EQ(log.find("Falha na recepção"), std::string::npos) << log;
  // Still playing: the output carries the 1000 Hz tone, as parec records it
  // from the sound server.
  const std::string command = "timeout 10 parec --server=" + sound_->address() +
                              " --device=@DEFAULT_MONITOR@ --raw --format=s16le --rate=48000 --channels=1"
                              " 2>/dev/null | head -c " + std::to_string(3 * 48000 * 2);
  std::vector<int16_t> samples;
  if (FILE* rec = popen(command.c_str(), "r")) {
    int16_t buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, sizeof buf[0], std::size(buf), rec)) > 0) samples.insert(samples.end(), buf, buf + n);
    pclose(rec);
  }
  const auto mid = tone::window(samples, 0.5, 2.0);
  ASSERT_GE(mid.size(), static_cast<std::size_t>(1.5 * tone::kSampleRate)) << samples.size();
  EXPECT_NEAR(tone::medianFrequency(mid), 1000.0, 2.0);
  EXPECT_GT(tone::rmsDbfs(mid), -30.0);
}

}  // namespace
