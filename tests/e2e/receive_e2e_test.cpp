// The receive links end to end, as an operator without a desktop runs them:
// divadir-cli reads a stream from the relay of tools/audio-server and plays
// it into a null sink of a private PulseAudio daemon, whose monitor the test
// records. The publisher is FFmpeg (AAC-LC in MPEG-TS, a sender we did not
// write) or a second divadir-cli with the native Opus sender. The CLI's
// JSON lines show the receive state, meter and byte count; its session log
// goes to a temporary LOCALAPPDATA.
//
// Each test has its own loopback address (127.0.0.84 to .89) and its own
// null sinks.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_fixture.h"
#include "support/cli_lines.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"
#include "support/tone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::ChildProcess;
using fixture::Clock;

constexpr double kTonePeakDbfs = -12.0;
constexpr std::size_t kPayload = 1316;

// The first line of `link`'s JSON events of `kind`, with "state":s when s >= 0.
// Installations "rx", "tx", ... each with LOCALAPPDATA dir_/<who>.
class ReceiveE2ETest : public fixture::CliTest {
 protected:
  void TearDown() override {
    clis_.clear();
    publishers_.clear();
    playbacks_.clear();
    for (auto m : sinkModules_) (void)pulse::unloadModule(m);
    CliTest::TearDown();
  }

  fs::path logFile(const std::string& who) const { return fixture::cliLogFile(dir_ / who); }

  void loadSink(const std::string& name) {
    auto module = pulse::loadSink(name);
    ASSERT_TRUE(module) << module.error().text;
    sinkModules_.push_back(*module);
  }

  // FFmpeg publishing a tone as AAC-LC in MPEG-TS, in 1316-byte messages.
  ChildProcess* publishAAC(const std::string& address, const std::string& id, double hz) {
    char source[128];
    std::snprintf(source, sizeof source, "aevalsrc=%.6f*sin(2*PI*%.3f*t):s=48000",
                  std::pow(10.0, kTonePeakDbfs / 20.0), hz);
    const std::string url =
        "srt://" + address + ":8890?streamid=publish:" + id + "&pkt_size=1316&mode=caller&transtype=live";
    auto p =
        ChildProcess::start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                             "-i", source, "-ac", "1", "-c:a", "aac", "-b:a", "128k", "-f", "mpegts", url},
                            {.name = "ffmpeg " + id});
    EXPECT_TRUE(p) << p.error().text;
    if (!p) return nullptr;
    publishers_.push_back(std::move(*p));
    return publishers_.back().get();
  }

  // divadir-cli as installation `who` (its own LOCALAPPDATA).
  ChildProcess* runCli(const std::string& who, const std::vector<std::string>& args) {
    auto p = fixture::startCli(dir_ / who, args, "divadir-cli " + who);
    EXPECT_TRUE(p) << p.error().text;
    if (!p) return nullptr;
    clis_.push_back(std::move(*p));
    return clis_.back().get();
  }

  // The index of the first line at or after `from` that starts with `tag`.
  static std::optional<std::size_t> waitForTag(ChildProcess& p, const std::string& tag,
                                               std::chrono::milliseconds timeout, std::size_t from = 0) {
    if (!p.waitForLine(tag, timeout, from)) return std::nullopt;
    const auto lines = p.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].text.starts_with(tag)) return i;
    }
    return std::nullopt;
  }

  // SIGINT as "Parar": exits 0 within the time-out, last state line 0.
  static void expectCleanStop(ChildProcess& p, const std::string& link) {
    ASSERT_TRUE(p.signal(SIGINT));
    const auto st = p.waitForExit(30s);
    ASSERT_TRUE(st) << "divadir-cli did not end";
    EXPECT_TRUE(st->cleanExit()) << st->describe() << "\n" << p.output();
    p.stop();
    std::string last;
    for (const auto& l : p.lines()) {
      if (l.text.starts_with(fixture::linkTag("state", link))) last = l.text;
    }
    EXPECT_EQ(fixture::jsonInt(last, "state"), 0) << last;
  }

  // Records `seconds` of a sink's monitor and checks the tone in it.
  void expectTone(const std::string& sink, double hz, double seconds = 3.0) {
    auto samples = pulse::recordMonitor(sink, seconds + 0.5);
    ASSERT_TRUE(samples) << samples.error().text;
    const auto mid = tone::window(*samples, 0.5, seconds);
    ASSERT_GE(mid.size(), static_cast<std::size_t>((seconds - 0.5) * tone::kSampleRate)) << samples->size();
    EXPECT_NEAR(tone::medianFrequency(mid), hz, 1.0) << sink;
    EXPECT_NEAR(tone::medianOverHalfSeconds(mid, [](auto s) { return tone::rmsDbfs(s); }),
                tone::sineRmsDbfs(kTonePeakDbfs), 1.0)
        << sink;
  }

  // Two links at once from a relay at `address`: stream "um" (600 Hz) on
  // `output1`, "dois" (1500 Hz) on `output2`, each heard on its own sink
  // only. The running CLI, or null after a test failure.
  ChildProcess* playTwoLinks(const std::string& address, const std::string& output1, const std::string& sink1,
                             const std::string& output2, const std::string& sink2) {
    startRelay(address);
    if (!publishAAC(address, "um", 600.0) || !publishAAC(address, "dois", 1500.0)) return nullptr;
    ChildProcess* cli = runCli("rx", {"run", "--server", address, "--receive1", "um", "--output1", output1,
                                      "--receive2", "dois", "--output2", output2});
    if (!cli) return nullptr;
    for (const char* link : {"receive1", "receive2"}) {
      if (!waitForTag(*cli, fixture::linkTag("state", link, 2), 30s)) {
        ADD_FAILURE() << link << " did not connect\n" << cli->output();
        return nullptr;
      }
    }
    expectTone(sink1, 600.0);
    expectTone(sink2, 1500.0);
    return cli;
  }

  std::vector<std::uint32_t> sinkModules_;
  std::vector<std::unique_ptr<pulse::Playback>> playbacks_;
  std::vector<std::unique_ptr<ChildProcess>> publishers_;
  std::vector<std::unique_ptr<ChildProcess>> clis_;  // last: stopped first
};

// FFmpeg's AAC tone is heard on the chosen output at its frequency and level;
// the link shows state 2 only once the output is open, the meter reads the
// tone, and the byte count is what the relay delivered.
TEST_F(ReceiveE2ETest, AACFromFFmpegIsHeardOnTheChosenOutput) {
  const std::string address = "127.0.0.84";
  const std::string sink = "recv_e2e_aac";
  constexpr double kHz = 997.0;
  startRelay(address);
  loadSink(sink);
  ASSERT_NE(publishAAC(address, "aac_estudio", kHz), nullptr);
  ASSERT_TRUE(relay_->waitForLine("accepted publisher \"aac_estudio\"", 15s)) << relay_->output();

  ChildProcess* cli =
      runCli("rx", {"run", "--server", address, "--receive1", "aac_estudio", "--output1", sink});
  ASSERT_NE(cli, nullptr);
  const auto connected = waitForTag(*cli, fixture::linkTag("state", "receive1", 2), 30s);
  ASSERT_TRUE(connected) << cli->output();
  // The ready step logs the open output before it sets state 2.
  EXPECT_NE(fixture::readFile(logFile("rx")).find("saída de áudio pronta em"), std::string::npos);

  expectTone(sink, kHz);

  // The meter follows the tone (stats lines while connected).
  std::string line;
  for (const auto& l : cli->lines()) {
    if (l.text.starts_with(fixture::linkTag("stats", "receive1", 2))) line = l.text;
  }
  ASSERT_FALSE(line.empty()) << cli->output();
  EXPECT_NEAR(static_cast<double>(*fixture::jsonInt(line, "rms")),
              fixture::meterLevel(tone::sineRmsDbfs(kTonePeakDbfs)), 1.0 * fixture::kMeterLevelPerDb)
      << line;

  expectCleanStop(*cli, "receive1");
  ASSERT_TRUE(relay_->waitForLine("closed reader \"aac_estudio\"", 10s)) << relay_->output();
  const std::string closed = *relay_->waitForLine("closed reader \"aac_estudio\"", 1s);
  const auto delivered = std::strtoll(closed.c_str() + closed.find("(") + 1, nullptr, 10);
  // The last stats line carries the count the link kept; the watch loop
  // counts every 250 ms, so at most the last half second can be missing.
  long long bytes = 0;
  for (const auto& l : cli->lines()) {
    if (l.text.starts_with(fixture::linkTag("stats", "receive1"))) bytes = *fixture::jsonInt(l.text, "bytes");
  }
  EXPECT_LE(bytes, delivered * static_cast<long long>(kPayload)) << closed;
  EXPECT_GE(bytes, (delivered - 40) * static_cast<long long>(kPayload)) << closed;

  const std::string log = fixture::readFile(logFile("rx"));
  for (const char* phase :
       {"reprodutor preparado em", "primeiros dados nativos em", "primeiro áudio decodificado em"}) {
    EXPECT_NE(log.find(phase), std::string::npos) << phase << "\n" << log;
  }
  EXPECT_EQ(log.find("Falha na recepção IP"), std::string::npos) << "a stop is not a failure\n" << log;
}

// Our own Opus sender (another installation) publishes the monitor of a sink
// with a tone in it; the receiving installation plays it on its output.
TEST_F(ReceiveE2ETest, OpusFromOurSenderIsHeard) {
  const std::string address = "127.0.0.85";
  const std::string source = "recv_e2e_opus_src";
  const std::string sink = "recv_e2e_opus_out";
  constexpr double kHz = 1000.0;
  startRelay(address);
  loadSink(source);
  loadSink(sink);
  auto play = pulse::Playback::start(source, tone::sineSamples(kHz, kTonePeakDbfs, tone::kSampleRate));
  ASSERT_TRUE(play) << play.error().text;
  playbacks_.push_back(std::move(*play));
  const std::string input = pulse::monitorInputName(source);
  ASSERT_FALSE(input.empty());

  ChildProcess* tx = runCli("tx", {"run", "--server", address, "--send", "ida", "--codec", "opus", "--input", input});
  ASSERT_NE(tx, nullptr);
  ASSERT_TRUE(waitForTag(*tx, fixture::linkTag("state", "send", 2), 30s)) << tx->output();
  ChildProcess* rx = runCli("rx", {"run", "--server", address, "--receive1", "ida", "--output1", sink});
  ASSERT_NE(rx, nullptr);
  ASSERT_TRUE(waitForTag(*rx, fixture::linkTag("state", "receive1", 2), 30s)) << rx->output() << "\n"
                                                                   << fixture::readFile(logFile("rx"));

  expectTone(sink, kHz);
  expectCleanStop(*rx, "receive1");
  expectCleanStop(*tx, "send");
}

// Nothing published yet: the link keeps trying (the relay hands out
// nothing, so each attempt times out or fails) and comes up once the
// publisher appears. Then the relay dies: the failure is logged, the link
// retries, and it is up again when the relay returns.
TEST_F(ReceiveE2ETest, WaitsForThePublisherAndSurvivesTheRelay) {
  const std::string address = "127.0.0.86";
  const std::string sink = "recv_e2e_retry";
  startRelay(address);
  loadSink(sink);
  ChildProcess* cli =
      runCli("rx", {"run", "--server", address, "--latency", "1", "--receive1", "tarde", "--output1", sink});
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(waitForTag(*cli, fixture::linkTag("state", "receive1", 1), 15s)) << cli->output();
  ASSERT_TRUE(relay_->waitForLine("accepted reader \"tarde\"", 15s)) << relay_->output();
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(cli->waitForLine(fixture::linkTag("state", "receive1", 2), 1ms)) << "connected without a stream";

  ChildProcess* pub = publishAAC(address, "tarde", 700.0);
  ASSERT_NE(pub, nullptr);
  // Up within the first attempt's deadline for decoded audio (15 s + 2 ms)
  // plus a retry.
  auto up = waitForTag(*cli, fixture::linkTag("state", "receive1", 2), 40s);
  ASSERT_TRUE(up) << cli->output() << "\n" << fixture::readFile(logFile("rx"));
  expectTone(sink, 700.0, 2.0);

  // The relay goes away: failure logged, state 3, retrying.
  relay_->stop();
  publishers_.clear();
  const auto failed = waitForTag(*cli, fixture::linkTag("state", "receive1", 3), 30s, *up);
  ASSERT_TRUE(failed) << cli->output();
  EXPECT_NE(fixture::readFile(logFile("rx")).find("Falha na recepção IP: "), std::string::npos)
      << fixture::readFile(logFile("rx"));

  // And back.
  startRelay(address);
  ASSERT_NE(publishAAC(address, "tarde", 700.0), nullptr);
  ASSERT_TRUE(waitForTag(*cli, fixture::linkTag("state", "receive1", 2), 60s, *failed)) << cli->output();
  expectTone(sink, 700.0, 2.0);
  expectCleanStop(*cli, "receive1");
}

// Two links at once, two streams, two outputs: each sink hears only its tone.
TEST_F(ReceiveE2ETest, TwoLinksPlayTheirOwnTonesOnTheirOwnOutputs) {
  loadSink("recv_e2e_um");
  loadSink("recv_e2e_dois");
  ChildProcess* cli = playTwoLinks("127.0.0.87", "recv_e2e_um", "recv_e2e_um", "recv_e2e_dois", "recv_e2e_dois");
  ASSERT_NE(cli, nullptr);

  // Two sessions, two bridge numbers in the log.
  const std::string log = fixture::readFile(logFile("rx"));
  EXPECT_NE(log.find("Recepção 1: reprodutor preparado"), std::string::npos) << log;
  EXPECT_NE(log.find("Recepção 2: reprodutor preparado"), std::string::npos) << log;
  expectCleanStop(*cli, "receive2");
}

// The chosen output is unplugged while the link plays: the link waits for
// that output, retrying, and never plays on the device that now sits at its
// place in the list (the next sink here); once the output is back the link
// plays there again.
TEST_F(ReceiveE2ETest, AnUnpluggedOutputIsWaitedForAndNeverReplaced) {
  const std::string address = "127.0.0.181";
  const std::string chosen = "recv_e2e_escolhida";
  const std::string next = "recv_e2e_seguinte";
  startRelay(address);
  auto chosenModule = pulse::loadSink(chosen);
  ASSERT_TRUE(chosenModule) << chosenModule.error().text;
  loadSink(next);
  ASSERT_NE(publishAAC(address, "volta_estudio", 800.0), nullptr);
  ChildProcess* cli = runCli("rx", {"run", "--server", address, "--receive1", "volta_estudio", "--output1", chosen});
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(waitForTag(*cli, fixture::linkTag("state", "receive1", 2), 30s)) << cli->output();
  expectTone(chosen, 800.0, 1.5);

  const std::size_t unplugged = cli->lines().size();
  ASSERT_TRUE(pulse::unloadModule(*chosenModule));
  // Several retries' worth: the link fails its attempts and the sink after
  // it hears nothing.
  auto heard = pulse::recordMonitor(next, 7.0);
  ASSERT_TRUE(heard) << heard.error().text;
  EXPECT_LT(tone::rmsDbfs(*heard), -80.0) << "played on another output";
  EXPECT_FALSE(waitForTag(*cli, fixture::linkTag("state", "receive1", 2), 0s, unplugged)) << cli->output();
  EXPECT_TRUE(waitForTag(*cli, fixture::linkTag("state", "receive1", 3), 0s, unplugged)) << cli->output();
  const std::string missing = "Falha na recepção IP: saída de áudio não encontrada: " + chosen;
  EXPECT_NE(fixture::readFile(logFile("rx")).find(missing), std::string::npos);

  const std::size_t back = cli->lines().size();
  loadSink(chosen);
  ASSERT_TRUE(waitForTag(*cli, fixture::linkTag("state", "receive1", 2), 30s, back)) << cli->output();
  expectTone(chosen, 800.0, 1.5);
  expectCleanStop(*cli, "receive1");
}

// Two outputs that report the same name are listed apart, and each link
// plays on the one chosen.
TEST_F(ReceiveE2ETest, TwoOutputsOfTheSameNameAreToldApart) {
  for (const char* sink : {"recv_e2e_dup_um", "recv_e2e_dup_dois"}) {
    auto module = pulse::loadSink(sink, "DupE2E");
    ASSERT_TRUE(module) << module.error().text;
    sinkModules_.push_back(*module);
  }
  ChildProcess* devices = runCli("rx", {"devices"});
  ASSERT_NE(devices, nullptr);
  ASSERT_TRUE(devices->waitForExit(30s));
  devices->stop();
  const std::string listed = devices->output();
  EXPECT_NE(listed.find("  DupE2E [1 de 2]\n  DupE2E [2 de 2]\n"), std::string::npos) << listed;

  ChildProcess* cli =
      playTwoLinks("127.0.0.182", "DupE2E [1 de 2]", "recv_e2e_dup_um", "DupE2E [2 de 2]", "recv_e2e_dup_dois");
  ASSERT_NE(cli, nullptr);
  expectCleanStop(*cli, "receive2");
}

// "Parar" while the link is still connecting (the relay holds no stream and
// the first attempt waits for audio): the program ends at once and cleanly.
TEST_F(ReceiveE2ETest, StopDuringConnect) {
  const std::string address = "127.0.0.88";
  startRelay(address);
  ChildProcess* cli = runCli("rx", {"run", "--server", address, "--receive1", "nada"});
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(relay_->waitForLine("accepted reader \"nada\"", 15s)) << relay_->output();
  const auto t0 = Clock::now();
  expectCleanStop(*cli, "receive1");
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_TRUE(relay_->waitForLine("closed reader \"nada\"", 10s)) << relay_->output();
}

TEST_F(ReceiveE2ETest, RefusesWhatTheWindowRefuses) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"run", "--send", "mesmo", "--receive1", "mesmo"}, "Use IDs diferentes para envio e retorno."},
      {{"run", "--receive2", "x y"}, "Use até 100 letras, números, ponto, hífen ou _ nos Stream IDs."},
      {{"run", "--receive1", "a", "--output1", "nao_existe"}, "Saída de áudio não encontrada: nao_existe"},
      {{"run", "--output1", "x"}, "uso: divadir-cli"},
  };
  for (const auto& c : cases) {
    ChildProcess* cli = runCli("rx", c.args);
    ASSERT_NE(cli, nullptr);
    const auto st = cli->waitForExit(20s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 2) << cli->output();
    EXPECT_TRUE(cli->waitForLine(c.message, 5s)) << cli->output();
  }
}

}  // namespace
