// The native Opus send link over two paths, end to end: divadir-cli
// captures a tone from a private PulseAudio daemon and publishes it through
// two relays (or one relay reached twice), path B under the ID with "_b";
// FFmpeg, a reader we did not write, reads each path's stream on its own.
// What is measured is the audio itself: the tone's pitch and level, and
// every break in it (a silence longer than 10 ms, or a jump in the sine
// where audio went missing).
//
// Loopback addresses 127.0.0.11 to .22 (relays on .11 to .20; .21 and .22
// as the paths' source addresses).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <ostream>
#include <span>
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
constexpr const char* kSendID = "estudio";

// Where each break begins, in seconds, for a failure message.
std::string breaksAt(const tone::Continuity& c) {
  std::string at;
  for (double ms : c.atMS) at += " " + std::to_string(ms / 1000.0);
  return at;
}

class TwoPathSendTest : public fixture::CliTest {
 protected:
  void TearDown() override {
    relayB_.reset();
    CliTest::TearDown();
  }

  std::string playTone(const std::string& sink) {
    return pulse::playIntoOwnSink(sink, tone::sineSamples(kToneHz, kTonePeakDbfs, tone::kSampleRate), tone_);
  }

  void startTwoPathSend(const std::string& input, const std::string& serverA, const std::string& serverB,
                        std::vector<std::string> extra = {}, const std::string& codec = "opus") {
    std::vector<std::string> args = {"run",      "--send",   sendID_, "--codec", codec, "--input", input,
                                     "--server", serverA, "--server-b", serverB};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = fixture::startCli(appData(), args);
    ASSERT_TRUE(p) << p.error().text;
    cli_ = std::move(*p);
  }

  // FFmpeg reading `seconds` of stream `id` from the relay at `address`
  // into `out` (raw 16-bit mono 48 kHz), started now, waited for later.
  std::unique_ptr<ChildProcess> startReader(const std::string& address, const std::string& id, double seconds,
                                            const fs::path& out) {
    const std::string url = "srt://" + address + ":8890?streamid=read:" + id + "&mode=caller&transtype=live";
    auto p = ChildProcess::start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", url, "-t",
                                  std::to_string(seconds), "-f", "s16le", "-ac", "1", "-ar", "48000", "-y",
                                  out.string()},
                                 {.name = "ffmpeg reader " + id});
    EXPECT_TRUE(p) << p.error().text;
    return p ? std::move(*p) : nullptr;
  }

  std::vector<int16_t> finishReader(ChildProcess& p, const fs::path& out, std::chrono::seconds limit) {
    const auto st = p.waitForExit(limit);
    EXPECT_TRUE(st && st->cleanExit()) << (st ? st->describe() : "still running") << "\n" << p.output();
    auto samples = tone::readRawPCM(out);
    return samples ? *samples : std::vector<int16_t>{};
  }

  // The tone as a reader heard it: pitch, level, and no break past the
  // reader's own start-up and end.
  void expectWholeTone(const std::vector<int16_t>& samples, double seconds, const std::string& what) {
    SCOPED_TRACE(what);
    const auto mid = tone::window(samples, 0.5, seconds - 0.7);
    ASSERT_GE(mid.size(), static_cast<std::size_t>((seconds - 1.5) * tone::kSampleRate)) << samples.size();
    EXPECT_NEAR(tone::medianFrequency(mid), kToneHz, 1.0);
    EXPECT_NEAR(tone::rmsDbfs(mid), tone::sineRmsDbfs(kTonePeakDbfs), 1.0);
    const tone::Continuity b = tone::measureContinuity(mid, kToneHz, kTonePeakDbfs);
    EXPECT_EQ(b.gaps, 0) << breaksAt(b);
    EXPECT_EQ(b.discontinuities, 0) << breaksAt(b);
    std::printf("[ measured ] %s: %.1f s, %.3f Hz, %.2f dBFS RMS, %d gaps > 10 ms, %d discontinuities\n",
                what.c_str(), static_cast<double>(mid.size()) / tone::kSampleRate, tone::medianFrequency(mid),
                tone::rmsDbfs(mid), b.gaps, b.discontinuities);
  }

  bool waitConnected() {
    return cli_->waitForLine("{\"event\":\"state\",\"link\":\"send\",\"state\":2,", 30s).has_value();
  }

  std::string log() const { return fixture::readFile(logFile()); }

  std::unique_ptr<fixture::RelayProcess> relayB_;
  std::string sendID_ = kSendID;
};

// The measure itself: a clean sine has no break; one with 20 ms cut out,
// or 20 ms of silence put in, has exactly one.
TEST(CountBreaks, FindsACutAndASilence) {
  const auto sine = tone::sineSamples(kToneHz, kTonePeakDbfs, tone::kSampleRate);
  EXPECT_EQ(tone::measureContinuity(sine, kToneHz, kTonePeakDbfs).gaps, 0);
  EXPECT_EQ(tone::measureContinuity(sine, kToneHz, kTonePeakDbfs).discontinuities, 0);
  std::vector<int16_t> cut(sine.begin(), sine.begin() + 24000);
  cut.insert(cut.end(), sine.begin() + 24000 + 970, sine.end());  // 20.2 ms gone: the phase jumps
  EXPECT_EQ(tone::measureContinuity(cut, kToneHz, kTonePeakDbfs).discontinuities, 1);
  std::vector<int16_t> hole = sine;
  std::fill(hole.begin() + 24000, hole.begin() + 24960, int16_t{0});
  EXPECT_EQ(tone::measureContinuity(hole, kToneHz, kTonePeakDbfs).gaps, 1);
}

struct PathsCase {
  const char* name;
  const char* serverA;
  const char* serverB;  // the same as serverA: one relay reached twice
  bool sources;         // each path leaves from its own source address
  const char* sink;     // short: an input's name is cut at 31 characters
  const char* codec = "opus";
};

void PrintTo(const PathsCase& c, std::ostream* os) { *os << c.name; }

class TwoPathInteropTest : public TwoPathSendTest, public ::testing::WithParamInterface<PathsCase> {};

// Each path's stream is a whole stream on its own: FFmpeg reads path A's ID
// and path B's "_b" ID at the same time and hears the whole tone on both.
// Each publish comes from its path's source address when one is set. The
// stats lines show both paths up and sending.
TEST_P(TwoPathInteropTest, EachPathIsAWholeStream) {
  const PathsCase c = GetParam();
  startRelay(c.serverA);
  const bool oneRelay = std::string(c.serverA) == c.serverB;
  fixture::RelayProcess* relayB = relay_.get();
  if (!oneRelay) {
    auto r = fixture::RelayProcess::start({.address = c.serverB});
    ASSERT_TRUE(r) << r.error().text;
    relayB_ = std::move(*r);
    relayB = relayB_.get();
  }
  // The AAC input list names a source as PulseAudio does.
  const std::string monitor = playTone(c.sink);
  const std::string input = std::string(c.codec) == "aac" ? std::string(c.sink) + ".monitor" : monitor;
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> extra;
  if (c.sources) extra = {"--source-a", "127.0.0.21", "--source-b", "127.0.0.22"};
  startTwoPathSend(input, c.serverA, c.serverB, extra, c.codec);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(waitConnected()) << cli_->output();

  const auto a = relay_->waitForLine("accepted publisher \"estudio\" from", 10s);
  const auto b = relayB->waitForLine("accepted publisher \"estudio_b\" from", 10s);
  ASSERT_TRUE(a && b) << relay_->output() << (oneRelay ? "" : relayB->output());
  if (c.sources) {
    EXPECT_NE(a->find("from 127.0.0.21:"), std::string::npos) << *a;
    EXPECT_NE(b->find("from 127.0.0.22:"), std::string::npos) << *b;
  }

  constexpr double kSeconds = 4.0;
  auto readerA = startReader(c.serverA, "estudio", kSeconds, dir_ / "a.raw");
  auto readerB = startReader(c.serverB, "estudio_b", kSeconds, dir_ / "b.raw");
  ASSERT_TRUE(readerA && readerB);
  expectWholeTone(finishReader(*readerA, dir_ / "a.raw", 60s), kSeconds, std::string(c.name) + " path A");
  expectWholeTone(finishReader(*readerB, dir_ / "b.raw", 60s), kSeconds, std::string(c.name) + " path B");

  const auto stats = fixture::eventLines(*cli_, "stats");
  ASSERT_FALSE(stats.empty()) << cli_->output();
  const std::string& last = stats.back().text;
  EXPECT_NE(last.find("{\"path\":\"a\",\"up\":true,"), std::string::npos) << last;
  EXPECT_NE(last.find("{\"path\":\"b\",\"up\":true,"), std::string::npos) << last;
  EXPECT_EQ(fixture::countOf(last, "\"first\":0,"), 0U) << "both paths have sent: " << last;

  ASSERT_TRUE(cli_->signal(SIGINT));
  const auto st = cli_->waitForExit(30s);
  EXPECT_TRUE(st && st->cleanExit()) << cli_->output();
  EXPECT_TRUE(relay_->waitForLine("closed publisher \"estudio\"", 10s)) << relay_->output();
  EXPECT_TRUE(relayB->waitForLine("closed publisher \"estudio_b\"", 10s)) << relayB->output();
  EXPECT_EQ(fixture::countOf(log(), "caminho"), 0U) << log();
}

INSTANTIATE_TEST_SUITE_P(Paths, TwoPathInteropTest,
                         ::testing::Values(PathsCase{"two_relays", "127.0.0.11", "127.0.0.12", true, "sv2p_11"},
                                           PathsCase{"one_relay", "127.0.0.14", "127.0.0.14", false, "sv2p_14"},
                                           // FFmpeg encodes, the engine publishes on both paths.
                                           PathsCase{"aac", "127.0.0.19", "127.0.0.20", true, "sv2p_19", "aac"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DeadPathCase {
  const char* name;
  const char* serverB;
  std::string id;
  std::string cause;  // what the one log line of path B says
};

void PrintTo(const DeadPathCase& c, std::ostream* os) { *os << c.name; }

class DeadPathBTest : public TwoPathSendTest, public ::testing::WithParamInterface<DeadPathCase> {};

// Path B never connects — its server does not answer, or the link's ID has
// no room for the "_b" suffix: path A's audio is untouched (a reader of
// path A hears no break), the link is connected, and the log says once that
// path B is down, and why.
TEST_P(DeadPathBTest, PathAIsUntouched) {
  const DeadPathCase& c = GetParam();
  startRelay("127.0.0.15");
  const std::string input = playTone("sv2p_15");
  ASSERT_FALSE(HasFailure());
  sendID_ = c.id;
  startTwoPathSend(input, "127.0.0.15", c.serverB);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(waitConnected()) << cli_->output();

  constexpr double kSeconds = 8.0;
  auto reader = startReader("127.0.0.15", c.id, kSeconds, dir_ / "a.raw");
  ASSERT_TRUE(reader);
  expectWholeTone(finishReader(*reader, dir_ / "a.raw", 60s), kSeconds,
                  std::string("path A beside a dead path B (") + c.name + ")");

  ASSERT_TRUE(fixture::waitUntil([&] { return fixture::countOf(log(), "caminho B fora do ar") == 1; }, 20s))
      << log();
  const auto stats = fixture::eventLines(*cli_, "stats");
  ASSERT_FALSE(stats.empty());
  EXPECT_NE(stats.back().text.find("{\"path\":\"a\",\"up\":true,"), std::string::npos) << stats.back().text;
  EXPECT_NE(stats.back().text.find("{\"path\":\"b\",\"up\":false,\"first\":0,"), std::string::npos)
      << stats.back().text;
  EXPECT_EQ(fixture::countOf(cli_->output(), "\"state\":3"), 0U) << "never failed: " << cli_->output();
  EXPECT_EQ(fixture::countOf(log(), "caminho B fora do ar"), 1U) << log();
  EXPECT_EQ(fixture::countOf(log(), "caminho B fora do ar: " + c.cause), 1U) << log();
  EXPECT_EQ(fixture::countOf(log(), "caminho A"), 0U) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DeadPathBTest,
    ::testing::Values(DeadPathCase{"no_answer", "127.0.0.16", kSendID, "falha ao conectar o link de áudio"},
                      // path B on the same relay, which would take "<ID>_b" if it fitted
                      DeadPathCase{"id_too_long", "127.0.0.15", std::string(99, 'x'),
                                   "caminho B indisponível: o Stream ID passa de 98 caracteres"}),
    [](const auto& info) { return std::string(info.param.name); });

// Path B's relay goes for 12 s and comes back: path A's stream has no break
// all along, path B publishes again within a few seconds of its relay's
// return, and the log has one line for the outage and one for the return.
TEST_F(TwoPathSendTest, PathBComesAndGoesWithoutABreakOnPathA) {
  startRelay("127.0.0.17");
  {
    auto r = fixture::RelayProcess::start({.address = "127.0.0.18"});
    ASSERT_TRUE(r) << r.error().text;
    relayB_ = std::move(*r);
  }
  const std::string input = playTone("sv2p_17");
  ASSERT_FALSE(HasFailure());
  startTwoPathSend(input, "127.0.0.17", "127.0.0.18");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(waitConnected()) << cli_->output();
  ASSERT_TRUE(relayB_->waitForLine("accepted publisher \"estudio_b\"", 10s)) << relayB_->output();

  constexpr double kSeconds = 24.0;
  auto reader = startReader("127.0.0.17", "estudio", kSeconds, dir_ / "a.raw");
  ASSERT_TRUE(reader);
  std::this_thread::sleep_for(3s);
  relayB_->stop();
  relayB_.reset();
  std::this_thread::sleep_for(12s);
  auto r = fixture::RelayProcess::start({.address = "127.0.0.18"});
  ASSERT_TRUE(r) << r.error().text;
  relayB_ = std::move(*r);
  const auto back = fixture::Clock::now();
  EXPECT_TRUE(relayB_->waitForLine("accepted publisher \"estudio_b\"", 10s)) << relayB_->output();
  std::printf("[ measured ] path B published again %.1f s after its relay returned\n",
              std::chrono::duration<double>(fixture::Clock::now() - back).count());

  expectWholeTone(finishReader(*reader, dir_ / "a.raw", 90s), kSeconds, "path A while path B went and came back");
  ASSERT_TRUE(fixture::waitUntil([&] { return fixture::countOf(log(), "caminho B restabelecido") == 1; }, 10s))
      << log();
  EXPECT_EQ(fixture::countOf(log(), "Envio Opus nativo: caminho B fora do ar: "), 1U) << log();
  EXPECT_LT(log().find("caminho B fora do ar"), log().find("caminho B restabelecido")) << log();
  EXPECT_EQ(fixture::countOf(cli_->output(), "\"state\":3"), 0U) << "never failed: " << cli_->output();
}

}  // namespace
