// A sound server that hangs under a playing receive link: the link must not
// go on showing "conectado" over silence. Its playback notices that the
// output stopped taking audio, the attempt fails with a log line and the
// link retries; and the program still ends promptly when stopped, with the
// server still hung.
//
// divadir-cli plays on a PulseAudio daemon of this test's own (the one the
// other tests share must not be frozen), reading an AAC tone that FFmpeg
// publishes through the relay. Loopback address 127.0.0.124.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "support/cli_fixture.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"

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

  std::unique_ptr<pulse::PrivateServer> sound_;
  std::unique_ptr<ChildProcess> publisher_;
};

TEST_F(StalledOutputTest, AHungSoundServerFailsTheAttemptAndNeverHoldsTheExit) {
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
  const std::string connected = "{\"event\":\"state\",\"link\":\"receive1\",\"state\":2,";
  const std::string failed = "{\"event\":\"state\",\"link\":\"receive1\",\"state\":3,";
  ASSERT_TRUE(cli_->waitForLine(connected, 60s)) << cli_->output() << fixture::readFile(logFile());

  // The server hangs: nothing it was handed is played any more.
  ASSERT_TRUE(sound_->freeze());
  const auto frozenAt = Clock::now();
  ASSERT_TRUE(cli_->waitForLine(failed, 60s)) << cli_->output() << fixture::readFile(logFile());
  EXPECT_LT(Clock::now() - frozenAt, 30s);
  EXPECT_TRUE(fixture::waitUntil(
      [&] {
        return fixture::readFile(logFile()).find("Falha na recepção IP: a saída de áudio do Windows não abriu") !=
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

}  // namespace
