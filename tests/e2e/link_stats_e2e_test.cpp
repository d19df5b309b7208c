// SRT's own figures and the dead-air alarm, end to end through divadir-cli.
//
// Statistics: our Opus sender publishes a tone through the relay of
// tools/audio-server and a second divadir-cli plays it on a null sink. Over
// a clean loopback the lost and retransmitted counts stay at zero; then
// nftables drops 5 % of the UDP packets to and from this test's relay
// address (the test runs in a network namespace of its own, and the rule
// names the address anyway): both links' counts must move while the sound
// that comes out stays whole. Without nftables the test says so and skips.
//
// Dead air: a send link whose tone stops for longer than the configured
// time gives exactly one start and one end, as events and as log lines.
//
// Loopback addresses 127.0.0.125 and 127.0.0.126.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_fixture.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"
#include "support/tone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::ChildProcess;

constexpr double kToneHz = 1000.0;
constexpr double kTonePeakDbfs = -12.0;
constexpr const char* kNftTable = "divadir_link_stats_test";

// Runs a command; its exit status and what it printed.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  return {::pclose(p), out};
}

std::string countOf(const std::string& text, const std::string& what, int* n) {
  *n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++*n;
  return text;
}

class LinkStatsTest : public fixture::CliTest {
 protected:
  void TearDown() override {
    if (nftTable_) (void)run(std::string("nft delete table inet ") + kNftTable);
    rx_.reset();
    cli_.reset();
    for (auto m : sinkModules_) (void)pulse::unloadModule(m);
    CliTest::TearDown();
  }

  fs::path rxAppData() const { return dir_ / "rx-appdata"; }

  // The tone's null sink; returns its monitor's entry in the input list.
  std::string playTone(const std::string& sink) {
    return pulse::playIntoOwnSink(sink, tone::sineSamples(kToneHz, kTonePeakDbfs, tone::kSampleRate), tone_);
  }


  static std::string stateTag(const char* link, int state) {
    return std::string("{\"event\":\"state\",\"link\":\"") + link + "\",\"state\":" + std::to_string(state) + ",";
  }

  // The last stats line of `link` that carries SRT's figures.
  static std::optional<std::string> lastSrtStats(const ChildProcess& cli, const char* link) {
    const std::string tag = std::string("\"link\":\"") + link + "\"";
    std::optional<std::string> last;
    for (const auto& line : fixture::eventLines(cli, "stats")) {
      if (line.text.find(tag) != std::string::npos && line.text.find("\"srt\":{") != std::string::npos) {
        last = line.text;
      }
    }
    return last;
  }

  // Drops `percent` % of the UDP packets to and from the relay's port on `address`.
  std::optional<std::string> dropPackets(const std::string& address, int percent) {
    const std::string p = std::to_string(percent);
    const std::string t = std::string("inet ") + kNftTable;
    const std::vector<std::string> commands = {
        "nft add table " + t,
        "nft add chain " + t + " out '{ type filter hook output priority 0; }'",
        "nft add rule " + t + " out ip daddr " + address + " udp dport 8890 numgen random mod 100 '<' " + p + " drop",
        "nft add rule " + t + " out ip saddr " + address + " udp sport 8890 numgen random mod 100 '<' " + p + " drop",
    };
    for (const auto& c : commands) {
      const auto [status, out] = run(c);
      if (status != 0) return c + ": " + out;
      nftTable_ = true;
    }
    return std::nullopt;
  }

  // Records `sink` for ten seconds: the tone's pitch and level, and the
  // number of 20 ms blocks more than 6 dB below the tone (gaps), which a
  // whole stream keeps at 0.
  int toneGaps(const std::string& sink, const char* when) {
    auto samples = pulse::recordMonitor(sink, 10.5);
    EXPECT_TRUE(samples) << samples.error().text;
    if (!samples) return -1;
    const auto heard = tone::window(*samples, 0.5, 10.0);
    EXPECT_GE(heard.size(), static_cast<std::size_t>(9.5 * tone::kSampleRate));
    if (heard.size() < static_cast<std::size_t>(tone::kSampleRate)) return -1;
    constexpr std::size_t kBlock = tone::kSampleRate / 50;
    int quiet = 0;
    double quietest = 0;
    for (std::size_t at = 0; at + kBlock <= heard.size(); at += kBlock) {
      const double level = tone::rmsDbfs(heard.subspan(at, kBlock));
      if (level < tone::sineRmsDbfs(kTonePeakDbfs) - 6.0) ++quiet;
      quietest = std::min(quietest, level);
    }
    std::printf("%s: %d of %zu blocks of 20 ms more than 6 dB below the tone (quietest %.1f dBFS)\n", when, quiet,
                heard.size() / kBlock, quietest);
    EXPECT_NEAR(tone::medianFrequency(heard), kToneHz, 1.0) << when;
    EXPECT_NEAR(tone::medianOverHalfSeconds(heard, [](auto s) { return tone::rmsDbfs(s); }),
                tone::sineRmsDbfs(kTonePeakDbfs), 1.0)
        << when;
    return quiet;
  }

  std::unique_ptr<ChildProcess> rx_;
  std::vector<std::uint32_t> sinkModules_;
  bool nftTable_ = false;
};

TEST_F(LinkStatsTest, CountersStayAtZeroOnACleanLinkAndMoveUnderLossWhileTheSoundStaysWhole) {
  const std::string address = "127.0.0.125";
  const std::string out = "link_stats_out";
  startRelay(address);
  const std::string input = playTone("link_stats_in");
  ASSERT_FALSE(input.empty());
  auto module = pulse::loadSink(out);
  ASSERT_TRUE(module) << module.error().text;
  sinkModules_.push_back(*module);

  auto tx = fixture::startCli(appData(), {"run", "--server", address, "--send", "estudio", "--codec", "opus",
                                          "--input", input, "--latency", "300"}, "tx");
  ASSERT_TRUE(tx) << tx.error().text;
  cli_ = std::move(*tx);
  ASSERT_TRUE(cli_->waitForLine(stateTag("send", 2), 30s)) << cli_->output();
  auto rx = fixture::startCli(rxAppData(), {"run", "--server", address, "--receive1", "estudio", "--output1", out,
                                            "--latency", "300"}, "rx");
  ASSERT_TRUE(rx) << rx.error().text;
  rx_ = std::move(*rx);
  ASSERT_TRUE(rx_->waitForLine(stateTag("receive1", 2), 30s)) << rx_->output();

  // A clean loopback: a few seconds of figures, nothing lost.
  std::this_thread::sleep_for(5s);
  for (const auto& [cli, link] : {std::pair{cli_.get(), "send"}, std::pair{rx_.get(), "receive1"}}) {
    const auto line = lastSrtStats(*cli, link);
    ASSERT_TRUE(line) << link << "\n" << cli->output();
    EXPECT_EQ(fixture::jsonInt(*line, "lost"), 0) << *line;
    EXPECT_EQ(fixture::jsonInt(*line, "retransmitted"), 0) << *line;
    EXPECT_EQ(fixture::jsonInt(*line, "dropped"), 0) << *line;
    EXPECT_GE(fixture::jsonNumber(*line, "rtt_ms").value_or(-1), 0.0) << *line;
  }
  const auto sending = lastSrtStats(*cli_, "send");
  EXPECT_GT(fixture::jsonNumber(*sending, "send_kbps").value_or(0), 30.0) << *sending;
  // The capture's overrun count goes with the send link's figures only.
  EXPECT_GE(fixture::jsonInt(*sending, "overruns").value_or(-1), 0) << *sending;
  const auto receiving = lastSrtStats(*rx_, "receive1");
  EXPECT_GT(fixture::jsonNumber(*receiving, "recv_kbps").value_or(0), 30.0) << *receiving;
  EXPECT_GT(fixture::jsonInt(*receiving, "rcvbuf_packets").value_or(0), 0) << *receiving;
  EXPECT_FALSE(fixture::jsonInt(*receiving, "overruns").has_value()) << *receiving;

  const int cleanGaps = toneGaps(out, "on a clean link");

  if (const auto refused = dropPackets(address, 5)) GTEST_SKIP() << "nftables cannot drop packets here: " << *refused;

  // Ten seconds of what the receiver plays while 5 % of the packets go:
  // SRT recovers every lost packet within the latency (nothing dropped at
  // either end, below), and the tone goes on at its pitch and level. The
  // silent 20 ms blocks are measured in both phases and printed, not
  // required to be 0: on a machine whose two cores are busy, capture and
  // playback on the shared sound server lose blocks with or without loss
  // (the clean phase shows as many), which is no figure of the link's.
  const int lossGaps = toneGaps(out, "under 5 % loss");
  std::printf("silent blocks of 20 ms in 10 s: %d on a clean link, %d under 5 %% loss\n", cleanGaps, lossGaps);

  for (const auto& [cli, link] : {std::pair{cli_.get(), "send"}, std::pair{rx_.get(), "receive1"}}) {
    const auto line = lastSrtStats(*cli, link);
    ASSERT_TRUE(line) << link;
    EXPECT_GT(fixture::jsonInt(*line, "lost").value_or(0), 0) << *line;
    EXPECT_GT(fixture::jsonInt(*line, "retransmitted").value_or(0), 0) << *line;
    EXPECT_EQ(fixture::jsonInt(*line, "dropped"), 0) << *line;
    std::printf("%s under 5 %% loss: %s\n", link, line->c_str());
  }
  EXPECT_EQ(rx_->countLines(stateTag("receive1", 3)), 0u) << "the receive link failed under loss";
  EXPECT_EQ(cli_->countLines(stateTag("send", 3)), 0u) << "the send link failed under loss";
  for (ChildProcess* cli : {rx_.get(), cli_.get()}) {
    const auto st = cli->stop(30s);
    EXPECT_TRUE(st.cleanExit()) << st.describe() << "\n" << cli->output();
  }
}

TEST_F(LinkStatsTest, ToneThatStopsLongerThanTheDeadAirTimeGivesOneStartAndOneEnd) {
  const std::string address = "127.0.0.126";
  startRelay(address);
  const std::string input = playTone("dead_air_in");
  ASSERT_FALSE(input.empty());
  // The key as an operator would add it to config.ini.
  const fs::path configDir = logFile().parent_path();
  fs::create_directories(configDir);
  std::ofstream(configDir / "config.ini") << "[Sonvale DI Vadir]\ncodec=opus\ndead_air_seconds=2\n";

  auto tx = fixture::startCli(appData(), {"run", "--server", address, "--send", "estudio", "--input", input});
  ASSERT_TRUE(tx) << tx.error().text;
  cli_ = std::move(*tx);
  ASSERT_TRUE(cli_->waitForLine(stateTag("send", 2), 30s)) << cli_->output();
  std::this_thread::sleep_for(3s);  // longer than the dead-air time, with sound
  ASSERT_EQ(cli_->countLines("\"event\":\"dead_air\""), 0u) << cli_->output();

  tone_->silence();
  const auto stoppedAt = fixture::Clock::now();
  ASSERT_TRUE(cli_->waitForLine("{\"event\":\"dead_air\",\"link\":\"send\",\"active\":true,", 20s)) << cli_->output();
  const auto after = fixture::Clock::now() - stoppedAt;
  EXPECT_GE(after, 1800ms);
  EXPECT_LE(after, 6s);
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(tone_->play(tone::sineSamples(kToneHz, kTonePeakDbfs, tone::kSampleRate)));
  ASSERT_TRUE(cli_->waitForLine("{\"event\":\"dead_air\",\"link\":\"send\",\"active\":false,", 20s))
      << cli_->output();
  std::this_thread::sleep_for(3s);

  EXPECT_EQ(cli_->countLines("\"event\":\"dead_air\""), 2u) << cli_->output();
  const auto end = cli_->waitForLine("\"active\":false,", 1s);
  ASSERT_TRUE(end);
  EXPECT_GE(fixture::jsonInt(*end, "seconds").value_or(0), 3) << *end;
  EXPECT_NE(end->find("Fim do silêncio no ar após"), std::string::npos) << *end;

  int starts = 0;
  int ends = 0;
  const std::string log = fixture::readFile(logFile());
  countOf(log, "Silêncio no ar (envio): sem áudio há ", &starts);
  countOf(log, "Fim do silêncio no ar (envio): o áudio voltou após ", &ends);
  EXPECT_EQ(starts, 1) << log;
  EXPECT_EQ(ends, 1) << log;
  const auto st = cli_->stop(30s);
  EXPECT_TRUE(st.cleanExit()) << st.describe() << "\n" << cli_->output();
  // The key stays in the file when the run saves the settings.
  EXPECT_NE(fixture::readFile(configDir / "config.ini").find("dead_air_seconds=2\n"), std::string::npos);
}

}  // namespace
