// The AAC send link end to end, as an operator without a desktop runs it:
// divadir-cli starts FFmpeg on a null sink's monitor of a private PulseAudio
// server while a tone plays into the sink; FFmpeg publishes through the
// relay of tools/audio-server; a second FFmpeg, an independent reader,
// decodes what the relay hands out and also lists the AAC packets it got.
//
// Loopback address 127.0.0.113 is this file's.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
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
constexpr const char* kSendID = "aac_e2e";
constexpr const char* kAddress = "127.0.0.113";
constexpr const char* kSink = "sonvale_aac_e2e";

class AacSendE2ETest : public fixture::CliTest {
 protected:
  std::size_t statsCount() const { return fixture::eventLines(*cli_, "stats").size(); }

  void playTone() {
    auto t = pulse::ToneSink::start(kSink, tone::sineSamples(kToneHz, kTonePeakDbfs, tone::kSampleRate));
    ASSERT_TRUE(t) << t.error().text;
    tone_ = std::move(*t);
  }

  void runAac() {
    auto cli = fixture::startCli(appData(), {"run", "--send", kSendID, "--server", kAddress, "--codec", "aac",
                                             "--input", std::string(kSink) + ".monitor"});
    ASSERT_TRUE(cli) << cli.error().text;
    cli_ = std::move(*cli);
  }

  // The processes `pid` started that still run, from every thread's list.
  static std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::istringstream in(fixture::readFile(task.path() / "children"));
      for (pid_t child; in >> child;) out.push_back(child);
    }
    return out;
  }
};

constexpr const char* kSendStateEvent = "{\"event\":\"state\",\"link\":\"send\",\"state\":";

TEST_F(AacSendE2ETest, ReaderDecodesTheToneAndTheCounterMatchesThePayload) {
  ASSERT_NO_FATAL_FAILURE(startRelay(kAddress));
  ASSERT_NO_FATAL_FAILURE(playTone());

  // The AAC input list offers the sink's monitor by its source name.
  auto devices = fixture::startCli(appData(), {"devices"}, "divadir-cli devices");
  ASSERT_TRUE(devices) << devices.error().text;
  ASSERT_TRUE((*devices)->waitForExit(60s));
  const std::string listing = (*devices)->output();
  const auto aacAt = listing.find("Entradas (aac):");
  ASSERT_NE(aacAt, std::string::npos) << listing;
  EXPECT_NE(listing.find(std::string("  ") + kSink + ".monitor", aacAt), std::string::npos) << listing;

  auto cli = fixture::startCli(appData(), {"run", "--send", kSendID, "--server", kAddress, "--codec", "aac",
                                           "--input", std::string(kSink) + ".monitor"});
  ASSERT_TRUE(cli) << cli.error().text;
  cli_ = std::move(*cli);
  ASSERT_TRUE(cli_->waitForLine("{\"event\":\"state\",\"link\":\"send\",\"state\":2,", 60s)) << cli_->output();
  ASSERT_TRUE(relay_->waitForLine(std::string("accepted publisher \"") + kSendID + "\"", 30s)) << relay_->output();

  // The reader decodes 6 s and lists every AAC packet it received.
  const fs::path pcm = dir_ / "reader.raw";
  const fs::path packets = dir_ / "packets.txt";
  const std::size_t statsBefore = statsCount();
  auto reader = ChildProcess::start(
      {"ffmpeg", "-nostdin", "-hide_banner", "-i", relay_->url(std::string("read:") + kSendID), "-t", "6", "-map",
       "0:a", "-c:a", "pcm_s16le", "-ac", "1", "-ar", "48000", "-f", "s16le", "-y", pcm.string(), "-t", "6",
       "-map", "0:a", "-c:a", "copy", "-f", "framecrc", "-y", packets.string()},
      {.name = "ffmpeg reader"});
  ASSERT_TRUE(reader) << reader.error().text;
  const auto st = (*reader)->waitForExit(60s);
  ASSERT_TRUE(st && st->cleanExit()) << (st ? st->describe() : "still running") << "\n" << (*reader)->output();
  const std::size_t statsAfter = statsCount();

  // What the relay carried: AAC-LC, 48 kHz, mono.
  const std::string readerLog = (*reader)->output();
  const auto streamAt = readerLog.find("Audio: aac (LC)");
  ASSERT_NE(streamAt, std::string::npos) << readerLog;
  const std::string streamLine = readerLog.substr(streamAt, readerLog.find('\n', streamAt) - streamAt);
  EXPECT_NE(streamLine.find("48000 Hz, mono"), std::string::npos) << streamLine;

  // The tone, as the reader hears it.
  auto samples = tone::readRawPCM(pcm);
  ASSERT_TRUE(samples);
  const auto mid = tone::window(*samples, 1.0, 4.5);
  ASSERT_GE(mid.size(), static_cast<std::size_t>(3 * tone::kSampleRate)) << samples->size() << " samples";
  const double hz = tone::medianFrequency(mid);
  const double rms = tone::rmsDbfs(mid);
  EXPECT_NEAR(hz, kToneHz, 1.0);
  EXPECT_NEAR(rms, tone::sineRmsDbfs(kTonePeakDbfs), 1.0);

  // The payload the relay carried, per second of audio: the AAC packets
  // the reader listed (each carries a 7-byte ADTS header the TS muxer
  // added in front of what the encoder handed it).
  std::istringstream in(fixture::readFile(packets));
  std::string line;
  double payload = 0;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream ls(line);
    for (std::string f; std::getline(ls, f, ',');) fields.push_back(f);
    if (fields.size() < 5) continue;
    payload += std::strtod(fields[4].c_str(), nullptr) - 7.0;
    ++count;
  }
  ASSERT_GT(count, 100) << fixture::readFile(packets);
  const double payloadBytesPerSecond = payload / (count * 1024.0 / 48000.0);

  // The TX counter over the same time, from the CLI's once-a-second stats.
  ASSERT_TRUE(fixture::waitUntil([&] { return statsCount() >= statsAfter + 1; }, 10s));
  const auto stats = fixture::eventLines(*cli_, "stats");
  ASSERT_GE(statsAfter, statsBefore + 4) << cli_->output();
  double kbps = 0;
  int n = 0;
  for (std::size_t i = statsBefore + 1; i < statsAfter; ++i) {
    kbps += *fixture::jsonNumber(stats[i].text, "kbps");
    ++n;
  }
  const double counterBytesPerSecond = kbps / n * 1000.0 / 8.0;
  EXPECT_NEAR(counterBytesPerSecond, payloadBytesPerSecond, payloadBytesPerSecond * 0.05)
      << "payload " << payloadBytesPerSecond << " B/s over " << count << " packets";
  EXPECT_NEAR(counterBytesPerSecond, 96000.0 / 8.0, 96000.0 / 8.0 * 0.15);

  // The send meter follows the tone.
  const std::string& last = stats.back().text;
  EXPECT_EQ(fixture::jsonNumber(last, "state"), 2.0) << last;
  // The meter pump counts 20 ms without a waiting chunk as silence, so on a
  // busy machine one of FFmpeg's bursts pulls a single reading down; the
  // median of the readings while the reader listened follows the tone
  // within a few dB, far from silence (0) and from full scale.
  std::vector<double> meter;
  for (std::size_t i = statsBefore + 1; i < statsAfter; ++i) meter.push_back(*fixture::jsonNumber(stats[i].text, "rms"));
  std::sort(meter.begin(), meter.end());
  const double meterMedian = meter[meter.size() / 2];
  EXPECT_NEAR(meterMedian, fixture::meterLevel(tone::sineRmsDbfs(kTonePeakDbfs)), 3 * fixture::kMeterLevelPerDb)
      << cli_->output();
  std::printf("[ measured ] decoded %.3f Hz at %.2f dBFS RMS (played %.2f); payload %.0f B/s, counter %.0f B/s; "
              "meter %s\n",
              hz, rms, tone::sineRmsDbfs(kTonePeakDbfs), payloadBytesPerSecond, counterBytesPerSecond,
              last.c_str());

  // SIGINT stops the link like "Parar": FFmpeg goes, the relay sees it.
  ASSERT_TRUE(cli_->signal(SIGINT));
  const auto end = cli_->waitForExit(30s);
  ASSERT_TRUE(end) << "divadir-cli did not end";
  EXPECT_TRUE(end->cleanExit()) << end->describe() << "\n" << cli_->output();
  EXPECT_TRUE(relay_->waitForLine(std::string("closed publisher \"") + kSendID + "\"", 15s)) << relay_->output();
  // Only the session header: FFmpeg had nothing to complain about.
  const std::string log = fixture::readFile(logFile());
  EXPECT_EQ(log.find("Falha"), std::string::npos) << log;
}

// Nothing listens at the server's address: FFmpeg captures and encodes,
// but its SRT connection fails. The link is not "DI VADIR CONECTADO" while
// it tries, it shows the failed state with its text, and no traffic is
// counted, while the session log has FFmpeg's own words for the failure.
TEST_F(AacSendE2ETest, NothingListeningShowsTheFailedStateAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(playTone());
  ASSERT_NO_FATAL_FAILURE(runAac());
  ASSERT_TRUE(cli_->waitForLines(std::string(kSendStateEvent) + "3,", 2, 60s)) << cli_->output();
  ASSERT_TRUE(cli_->signal(SIGINT));
  const auto end = cli_->waitForExit(30s);
  ASSERT_TRUE(end && end->cleanExit()) << cli_->output();

  const auto failed = cli_->waitForLine(std::string(kSendStateEvent) + "3,", 1s);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("\"text\":\"Falha ao conectar, entre em contato com o suporte.\""), std::string::npos)
      << *failed;
  EXPECT_EQ(cli_->countLines(std::string(kSendStateEvent) + "2,"), 0u) << cli_->output();
  const auto stats = fixture::eventLines(*cli_, "stats");
  ASSERT_FALSE(stats.empty()) << cli_->output();
  for (const auto& line : stats) {
    EXPECT_NE(fixture::jsonNumber(line.text, "state"), 2.0) << line.text;
    EXPECT_EQ(fixture::jsonNumber(line.text, "bytes"), 0.0) << line.text;
  }
  const std::string log = fixture::readFile(logFile());
  EXPECT_GE(fixture::countOf(log, std::string("srt://") + kAddress + ":8890"), 2u) << log;
}

// A hang-up (the terminal closed, the session ended) ends divadir-cli as
// Ctrl-C does: the link stops, FFmpeg finishes before the runner is gone,
// the relay sees the publisher close, and the exit is a clean one.
TEST_F(AacSendE2ETest, HangupStopsTheRunLikeInterrupt) {
  ASSERT_NO_FATAL_FAILURE(startRelay(kAddress));
  ASSERT_NO_FATAL_FAILURE(playTone());
  ASSERT_NO_FATAL_FAILURE(runAac());
  ASSERT_TRUE(cli_->waitForLine(std::string(kSendStateEvent) + "2,", 60s)) << cli_->output();
  ASSERT_TRUE(relay_->waitForLine(std::string("accepted publisher \"") + kSendID + "\"", 30s)) << relay_->output();
  const std::vector<pid_t> children = childrenOf(cli_->pid());
  ASSERT_FALSE(children.empty()) << "no FFmpeg under divadir-cli";

  ASSERT_TRUE(cli_->signal(SIGHUP));
  const auto end = cli_->waitForExit(30s);
  ASSERT_TRUE(end) << "divadir-cli did not end";
  EXPECT_TRUE(end->cleanExit()) << end->describe() << "\n" << cli_->output();
  for (const pid_t child : children) {
    EXPECT_NE(::kill(child, 0), 0) << "FFmpeg (" << child << ") outlived divadir-cli";
  }
  EXPECT_TRUE(relay_->waitForLine(std::string("closed publisher \"") + kSendID + "\"", 15s)) << relay_->output();
  const auto last = fixture::eventLines(*cli_, "state");
  ASSERT_FALSE(last.empty());
  EXPECT_NE(last.back().text.find("\"state\":0,"), std::string::npos) << last.back().text;
}

}  // namespace
