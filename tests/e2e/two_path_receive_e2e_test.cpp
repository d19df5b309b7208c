// A receive link on two paths, against faults on each path, measured on the
// tone that comes out.
//
// One relay (127.0.0.160) carries the same AAC stream twice: FFmpeg's tee
// muxer publishes "tom" and "tom_b" from one encoder, so both IDs carry the
// same messages, as our own sender's two paths do. Each path of the
// receiver reaches the relay through its own scripts/lib/udp_impair.py
// (path A at .161, path B at .162), which loses and delays datagrams and
// blacks the path out on SIGUSR2. Beside the two-path receiver, a one-path
// receiver reads "tom" through path A's proxy: the same fault, without the
// second path, for comparison. Each plays into a null sink of its own whose
// monitor the test records; measureContinuity counts the gaps of 10 ms or
// more and the jumps of the sine's phase (audio lost or repeated).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_fixture.h"
#include "support/cli_lines.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/tone.h"

namespace {

using namespace std::chrono_literals;
using fixture::ChildProcess;

constexpr const char* kRelay = "127.0.0.160";
constexpr const char* kPathA = "127.0.0.161";
constexpr const char* kPathB = "127.0.0.162";
constexpr const char* kNobody = "127.0.0.163";  // nothing listens there
constexpr double kHz = 997.0;                    // its period does not divide 20 ms
constexpr double kPeakDbfs = -12.0;
// From "connected" to the recording: the pre-roll, and the first seconds in
// which the playback trims what piled up during the start (a jump of its
// own, the same with one path or two).
constexpr auto kSettle = std::chrono::seconds(9);
// What the machine itself costs a receiver, fault or none: on 2 shared
// cores, with the sanitizer build, a receiver is now and then not scheduled
// in time and plays a short gap (up to 230 ms seen) or a jump. On a quiet
// machine none in 30 s; under a load average of 4, several in 10 s, in
// every receiver alike. So each test runs a one-path receiver beside the
// two-path one and allows the two-path one the control's events and
// kMachineStalls more, and no gap of kStallGapMS: the faults these tests
// are about cost more than that (a path's blackout heard is seconds of
// silence; a path's return put out of order, two jumps each time; path B's
// attempts stalling path A, a gap every 1.5 s).
constexpr int kMachineStalls = 2;
constexpr double kStallGapMS = 1000.0;

int events(const tone::Continuity& c) { return c.gaps + c.discontinuities; }

// Every step of a measuring test in one line, for the report.
void measured(const std::string& what, const tone::Continuity& c, double seconds) {
  std::string at;
  for (double ms : c.atMS) at += " " + std::to_string(static_cast<int>(ms / 100) / 10.0).substr(0, 5);
  std::printf("[ measured ] %s: %d gaps (longest %.0f ms), %d discontinuities in %.0f s; at (s):%s\n", what.c_str(),
              c.gaps, c.longestGapMS, c.discontinuities, seconds, at.c_str());
}

class TwoPathReceiveTest : public fixture::CliTest {
 protected:
  void TearDown() override {
    receivers_.clear();
    proxies_.clear();
    publisher_.reset();
    for (auto m : sinks_) (void)pulse::unloadModule(m);
    CliTest::TearDown();
  }

  void loadSink(const std::string& name) {
    auto module = pulse::loadSink(name);
    ASSERT_TRUE(module) << module.error().text;
    sinks_.push_back(*module);
  }

  // FFmpeg: one AAC encoder, its transport stream published as "tom" and
  // "tom_b" in 1316-byte messages.
  void publishBoth() {
    char source[96];
    std::snprintf(source, sizeof source, "aevalsrc=%.6f*sin(2*PI*%.1f*t):s=48000", std::pow(10.0, kPeakDbfs / 20.0),
                  kHz);
    const std::string url = std::string("srt://") + kRelay + ":8890?pkt_size=1316&mode=caller&transtype=live&streamid=publish:";
    auto p = ChildProcess::start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                                  "-i", source, "-ac", "1", "-c:a", "aac", "-b:a", "128k", "-map", "0:a", "-f", "tee",
                                  "[f=mpegts:onfail=ignore]" + url + "tom|[f=mpegts:onfail=ignore]" + url + "tom_b"},
                                 {.name = "ffmpeg tee"});
    ASSERT_TRUE(p) << p.error().text;
    publisher_ = std::move(*p);
    ASSERT_TRUE(relay_->waitForLine("accepted publisher \"tom_b\"", 15s)) << relay_->output();
    ASSERT_TRUE(relay_->waitForLine("accepted publisher \"tom\"", 15s)) << relay_->output();
  }

  // A path: a UDP proxy from `front` to the relay.
  ChildProcess* path(const std::string& front, double loss, int delayMS, int seed) {
    auto p = ChildProcess::start({"python3", std::string(DIVADIR_SOURCE_DIR) + "/scripts/lib/udp_impair.py",
                                  "--listen", front + ":8890", "--to", std::string(kRelay) + ":8890", "--loss",
                                  std::to_string(loss), "--delay-ms", std::to_string(delayMS), "--seed",
                                  std::to_string(seed)},
                                 {.name = "path " + front, .captureStdout = true});
    EXPECT_TRUE(p) << p.error().text;
    if (!p) return nullptr;
    proxies_.push_back(std::move(*p));
    EXPECT_TRUE(proxies_.back()->waitForLine("udp_impair:", 20s)) << proxies_.back()->output();
    return proxies_.back().get();
  }

  // Blacks a path out, or restores it.
  static void toggleBlackout(ChildProcess& proxy, const char* expect) {
    const std::size_t from = proxy.lineCount();
    ASSERT_TRUE(proxy.signal(SIGUSR2));
    ASSERT_TRUE(proxy.waitForLine(expect, 10s, from)) << proxy.output();
  }

  // divadir-cli as installation `who`, receiving "tom" on `sink`.
  ChildProcess* receiver(const std::string& who, const std::string& sink, std::vector<std::string> paths,
                         int latencyMS) {
    std::vector<std::string> args = {"run", "--latency", std::to_string(latencyMS), "--receive1", "tom",
                                     "--output1", sink};
    args.insert(args.end(), paths.begin(), paths.end());
    auto p = fixture::startCli(dir_ / who, args, "divadir-cli " + who);
    EXPECT_TRUE(p) << p.error().text;
    if (!p) return nullptr;
    receivers_.push_back(std::move(*p));
    ChildProcess* cli = receivers_.back().get();
    EXPECT_TRUE(cli->waitForLine(fixture::linkTag("state", "receive1", 2), 45s))
        << who << " did not connect\n" << cli->output() << fixture::readFile(fixture::cliLogFile(dir_ / who));
    return cli;
  }

  std::string log(const std::string& who) const { return fixture::readFile(fixture::cliLogFile(dir_ / who)); }

  // Records each sink while `during` runs, then lets the receivers settle
  // `settle` first: what the sinks played meanwhile.
  std::vector<std::vector<std::int16_t>> record(const std::vector<std::string>& sinks,
                                                const std::function<void()>& during) {
    std::vector<std::unique_ptr<pulse::Recording>> recordings;
    for (const auto& s : sinks) {
      auto r = pulse::Recording::start(s);
      EXPECT_TRUE(r) << r.error().text;
      if (!r) return {};
      recordings.push_back(std::move(*r));
    }
    during();
    std::vector<std::vector<std::int16_t>> out;
    for (auto& r : recordings) out.push_back(r->stop());
    return out;
  }

  // The last "stats" line of receive1 that has "paths" in it.
  static std::string lastPathStats(const ChildProcess& cli) {
    std::string last;
    for (const auto& l : fixture::eventLines(cli, "stats")) {
      if (l.text.find("\"paths\"") != std::string::npos) last = l.text;
    }
    return last;
  }

  std::vector<std::uint32_t> sinks_;
  std::unique_ptr<ChildProcess> publisher_;
  std::vector<std::unique_ptr<ChildProcess>> proxies_;
  std::vector<std::unique_ptr<ChildProcess>> receivers_;  // last: stopped first
};

// Path A blacked out for 10 s, restored, then path B for 10 s: the two-path
// receiver plays on without a gap or a jump; the one-path receiver on path A
// loses the tone for the blackout and the reconnection.
TEST_F(TwoPathReceiveTest, BlackoutOfEitherPathLeavesNoGap) {
  startRelay(kRelay);
  loadSink("two_path_blackout_2");
  loadSink("two_path_blackout_1");
  ASSERT_NO_FATAL_FAILURE(publishBoth());
  ChildProcess* a = path(kPathA, 0.0, 0, 1);
  ChildProcess* b = path(kPathB, 0.0, 0, 2);
  ASSERT_TRUE(a && b);
  ChildProcess* two = receiver("two", "two_path_blackout_2", {"--server", kPathA, "--server-b", kPathB}, 300);
  ChildProcess* one = receiver("one", "two_path_blackout_1", {"--server", kPathA}, 300);
  ASSERT_TRUE(two && one);
  const std::size_t onAir = two->lineCount();
  std::this_thread::sleep_for(kSettle);

  const auto t0 = std::chrono::steady_clock::now();
  const auto recorded = record({"two_path_blackout_2", "two_path_blackout_1"}, [&] {
    std::this_thread::sleep_for(2s);
    std::printf("[ measured ] blackout A at %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    const std::size_t from = one->lineCount();
    toggleBlackout(*a, "blackout on");
    std::this_thread::sleep_for(10s);
    toggleBlackout(*a, "blackout off");
    // The one-path link back on the air (path A back in the merge with it).
    EXPECT_TRUE(one->waitForLine(fixture::linkTag("state", "receive1", 2), 30s, from)) << one->output();
    std::this_thread::sleep_for(5s);
    std::printf("[ measured ] blackout B at %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    toggleBlackout(*b, "blackout on");
    std::this_thread::sleep_for(10s);
    toggleBlackout(*b, "blackout off");
    std::this_thread::sleep_for(3s);
  });
  ASSERT_EQ(recorded.size(), 2u);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const tone::Continuity twoPaths = tone::measureContinuity(recorded[0], kHz, kPeakDbfs);
  const tone::Continuity onePath = tone::measureContinuity(recorded[1], kHz, kPeakDbfs);
  measured("blackout A 10 s then B 10 s, two paths", twoPaths, seconds);
  measured("blackout A 10 s, one path (A)", onePath, seconds);
  EXPECT_LT(twoPaths.longestGapMS, kStallGapMS) << log("two");
  // The one-path receiver's events besides the blackout's own gap and the
  // jump of its return are the machine's.
  EXPECT_LE(events(twoPaths), std::max(0, events(onePath) - 2) + kMachineStalls) << log("two");
  EXPECT_NEAR(tone::medianFrequency(recorded[0]), kHz, 1.0);
  // The fault is real: without path B the blackout is heard, for longer
  // than SRT takes to give the link up.
  EXPECT_GE(onePath.longestGapMS, 5000.0) << log("one");

  // Each path's outage is one line when it goes and one when it returns.
  const std::string twoLog = log("two");
  for (const char* line : {"Recepção 1: caminho A fora do ar", "Recepção 1: caminho A restabelecido",
                           "Recepção 1: caminho B fora do ar", "Recepção 1: caminho B restabelecido"}) {
    std::size_t count = 0;
    for (std::size_t at = twoLog.find(line); at != std::string::npos; at = twoLog.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << line << "\n" << twoLog;
  }
  EXPECT_EQ(twoLog.find("Falha na recepção IP"), std::string::npos) << "a path's fault is not the link's\n" << twoLog;
  EXPECT_FALSE(two->waitForLine(fixture::linkTag("state", "receive1"), 1ms, onAir)) << "the link left the air";
}

// 10 % of the datagrams lost on each path independently, 50 ms round trip,
// latency 200 ms: what SRT cannot repair in time on one path the other
// brings; the one-path receiver's losses are counted for the table.
TEST_F(TwoPathReceiveTest, RandomLossOnBothPathsLeavesNoGap) {
  startRelay(kRelay);
  loadSink("two_path_loss_2");
  loadSink("two_path_loss_1");
  ASSERT_NO_FATAL_FAILURE(publishBoth());
  ChildProcess* a = path(kPathA, 0.10, 25, 11);
  ChildProcess* b = path(kPathB, 0.10, 25, 12);
  ASSERT_TRUE(a && b);
  ChildProcess* two = receiver("two", "two_path_loss_2", {"--server", kPathA, "--server-b", kPathB}, 200);
  ChildProcess* one = receiver("one", "two_path_loss_1", {"--server", kPathA}, 200);
  ASSERT_TRUE(two && one);
  std::this_thread::sleep_for(kSettle);

  constexpr double kSeconds = 30.0;
  const auto recorded = record({"two_path_loss_2", "two_path_loss_1"},
                               [&] { std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds)); });
  ASSERT_EQ(recorded.size(), 2u);
  const tone::Continuity twoPaths = tone::measureContinuity(recorded[0], kHz, kPeakDbfs);
  const tone::Continuity onePath = tone::measureContinuity(recorded[1], kHz, kPeakDbfs);
  measured("10 % loss each path, 50 ms RTT, 200 ms, two paths", twoPaths, kSeconds);
  measured("10 % loss, 50 ms RTT, 200 ms, one path", onePath, kSeconds);
  EXPECT_LT(twoPaths.longestGapMS, kStallGapMS) << log("two");
  EXPECT_LE(events(twoPaths), events(onePath) + kMachineStalls) << log("two");

  // Both paths really carried the link: each brought messages first, and
  // each had its copies dropped.
  const std::string stats = lastPathStats(*two);
  ASSERT_FALSE(stats.empty()) << two->output();
  std::printf("[ measured ] %s\n", stats.c_str());
  for (const char* path : {"\"path\":\"a\"", "\"path\":\"b\""}) {
    const std::size_t at = stats.find(path);
    ASSERT_NE(at, std::string::npos) << stats;
    const std::string entry = stats.substr(at, stats.find('}', at) - at);
    EXPECT_GT(fixture::jsonInt(entry, "first").value_or(0), 0) << entry;
    EXPECT_GT(fixture::jsonInt(entry, "duplicate").value_or(0), 0) << entry;
    EXPECT_GT(fixture::jsonInt(entry, "lost").value_or(0), 0) << "the path is not lossy: " << entry;
  }
}

// Path B's server never answers: path A's audio is as if there were no path
// B, the link is on the air, and the log says once that path B is down.
TEST_F(TwoPathReceiveTest, SecondPathThatNeverConnectsLeavesTheFirstAlone) {
  startRelay(kRelay);
  loadSink("two_path_nobody");
  loadSink("two_path_nobody_1");
  ASSERT_NO_FATAL_FAILURE(publishBoth());
  ChildProcess* two = receiver("two", "two_path_nobody", {"--server", kRelay, "--server-b", kNobody}, 300);
  ChildProcess* one = receiver("one", "two_path_nobody_1", {"--server", kRelay}, 300);
  ASSERT_TRUE(two && one);
  std::this_thread::sleep_for(kSettle);
  constexpr double kSeconds = 15.0;
  const auto recorded = record({"two_path_nobody", "two_path_nobody_1"},
                               [&] { std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds)); });
  ASSERT_EQ(recorded.size(), 2u);
  const tone::Continuity c = tone::measureContinuity(recorded[0], kHz, kPeakDbfs);
  const tone::Continuity control = tone::measureContinuity(recorded[1], kHz, kPeakDbfs);
  measured("path B never connects", c, kSeconds);
  measured("one path, no path B (control)", control, kSeconds);
  EXPECT_LT(c.longestGapMS, kStallGapMS);
  EXPECT_LE(events(c), events(control) + kMachineStalls);
  EXPECT_NEAR(tone::medianFrequency(recorded[0]), kHz, 1.0);
  EXPECT_NEAR(tone::medianOverHalfSeconds(recorded[0], [](auto s) { return tone::rmsDbfs(s); }),
              tone::sineRmsDbfs(kPeakDbfs), 1.0);
  const std::string twoLog = log("two");
  EXPECT_NE(twoLog.find("Recepção 1: caminho B fora do ar"), std::string::npos) << twoLog;
  EXPECT_EQ(twoLog.find("caminho A fora do ar"), std::string::npos) << twoLog;
  EXPECT_EQ(twoLog.find("Falha na recepção IP"), std::string::npos) << twoLog;
}

// The measure itself, on made-up recordings: it must see what an ear would.
struct ContinuityCase {
  const char* name;
  int gaps;
  int discontinuities;
};

class ContinuityMeasure : public ::testing::TestWithParam<ContinuityCase> {};

TEST_P(ContinuityMeasure, FindsGapsAndJumps) {
  const ContinuityCase c = GetParam();
  const std::size_t ms = tone::kSampleRate / 1000;
  std::vector<std::int16_t> s = tone::sineSamples(kHz, kPeakDbfs, 3 * tone::kSampleRate);
  const std::string name = c.name;
  if (name == "SilenceFill") {  // 20 ms of silence played in, the audio delayed behind it
    s.insert(s.begin() + 1000 * ms, 20 * ms, 0);
  } else if (name == "LostChunk") {  // 20 ms gone
    s.erase(s.begin() + 1000 * ms, s.begin() + 1020 * ms);
  } else if (name == "RepeatedChunk") {  // 20 ms played twice
    const std::vector<std::int16_t> again(s.begin() + 1000 * ms, s.begin() + 1020 * ms);
    s.insert(s.begin() + 1020 * ms, again.begin(), again.end());
  } else if (name == "ShortDip") {  // 5 ms of silence in place of the tone: no gap, no jump
    std::fill(s.begin() + 1000 * ms, s.begin() + 1005 * ms, 0);
  } else if (name == "TwoLosses") {
    s.erase(s.begin() + 2000 * ms, s.begin() + 2020 * ms);
    s.erase(s.begin() + 1000 * ms, s.begin() + 1040 * ms);
  }
  const tone::Continuity got = tone::measureContinuity(s, kHz, kPeakDbfs);
  EXPECT_EQ(got.gaps, c.gaps);
  EXPECT_EQ(got.discontinuities, c.discontinuities);
}

INSTANTIATE_TEST_SUITE_P(Cases, ContinuityMeasure,
                         ::testing::Values(ContinuityCase{"Clean", 0, 0}, ContinuityCase{"SilenceFill", 1, 0},
                                           ContinuityCase{"LostChunk", 0, 1}, ContinuityCase{"RepeatedChunk", 0, 1},
                                           ContinuityCase{"ShortDip", 0, 0}, ContinuityCase{"TwoLosses", 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
