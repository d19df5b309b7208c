// The AAC send loop with the real FFmpeg, the real relay and a private
// PulseAudio server, driven through the send control as the window drives
// it: the states it shows, its retries, its session log, and its stops.
//
// Loopback addresses 127.0.0.111 and .112 are this file's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/input_names.h"
#include "audio/wave_in.h"
#include "core/link_values.h"
#include "platform/child_process.h"
#include "platform/paths.h"
#include "send/ffmpeg_sender.h"
#include "send/send_control.h"
#include "support/event_counter.h"
#include "support/link_state_print.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/retry_pause.h"
#include "support/test_folder.h"
#include "support/tone.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHeader = "--- sessão ---";
constexpr const char* kBadInput = "sonvale-no-such-source";
// The send states as the poster records them: the numbers the fronts show.
constexpr int kConnected = core::linkStateNumber(core::LinkState::connected);
constexpr int kFailed = core::linkStateNumber(core::LinkState::failed);

// Records the send state at every reported change, with the time.
class StatePoster final : public fixture::EventCounter {
 public:
  struct Seen {
    Clock::time_point at;
    int state;
  };
  void linkChanged(core::LinkId) override {
    if (!state) return;
    std::lock_guard lock(mu_);
    seen_.push_back({Clock::now(), core::linkStateNumber(state->load())});
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::atomic<core::LinkState>* state = nullptr;

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Index of the first occurrence of `pattern` as a run of posted states
// from `from` on (posts that repeat a state are skipped), or npos.
std::size_t findRun(const std::vector<StatePoster::Seen>& seen, const std::vector<int>& pattern,
                    std::size_t from = 0) {
  std::vector<std::size_t> at;
  std::vector<int> states;
  for (std::size_t i = from; i < seen.size(); ++i) {
    if (!states.empty() && states.back() == seen[i].state) continue;
    states.push_back(seen[i].state);
    at.push_back(i);
  }
  for (std::size_t i = 0; i + pattern.size() <= states.size(); ++i) {
    if (std::equal(pattern.begin(), pattern.end(), states.begin() + i)) return at[i + pattern.size() - 1];
  }
  return std::string::npos;
}

class FFmpegSendLoopTest : public fixture::FolderTest<pulse::PulseTest> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    if (HasFatalFailure()) return;
  }

  void TearDown() override {
    sender_.reset();
    control_.reset();
    server_.reset();
    relay_.reset();
    tone_.reset();
    FolderTest::TearDown();
  }

  void makeLink(const std::string& host, const fs::path& ffmpeg = platform::ffmpegProgram({})) {
    transport::AudioServerSettings settings = transport::AudioServerSettings::fromBuild();
    settings.host = host;
    server_ = std::make_unique<transport::AudioServer>(settings);
    control_ = std::make_unique<send::SendControl>(native_, *server_, *waveIn_, meters_, poster_, dir_);
    poster_.state = &control_->state;
    sender_ = std::make_unique<send::FFmpegSender>(send::FFmpegSendParts{
        *control_, dir_, ffmpeg,
        [this](core::Latency latency) { return server_->srtSenderURL(latency); }});
    send::wireFFmpegSender(*control_, *sender_);
  }

  // The relay at this file's address with a server (127.0.0.112).
  void startRelay() {
    auto relay = fixture::RelayProcess::start({.address = "127.0.0.112"});
    ASSERT_TRUE(relay) << relay.error().text;
    relay_ = std::move(*relay);
  }

  // AAC at 96 kbit/s with 200 ms of latency.
  bool start(const std::string& input) {
    return control_->start(send::SendRequest{input, *core::StreamId::from("aac_loop"), core::Codec::aac,
                                             *core::Bitrate::fromKbps(96), *core::Latency::fromMS(200)});
  }

  // A sink of this test's own with a tone playing into it; returns its
  // monitor source's name, as FFmpeg's pulse input takes it.
  std::string playTone(const std::string& sink) {
    auto t = pulse::ToneSink::start(sink, tone::sineSamples(1000.0, -12.0, tone::kSampleRate));
    EXPECT_TRUE(t) << t.error().text;
    if (!t) return {};
    tone_ = std::move(*t);
    return sink + ".monitor";
  }

  std::string log() const { return fixture::readFile(dir_ / "divadir.log"); }

  // An "FFmpeg" of this test's own: a shell script that adds its arguments
  // to calls() as one line, then runs `rest`.
  fs::path fakeFFmpeg(const std::string& rest) {
    const fs::path fake = dir_ / "ffmpeg";
    {
      std::ofstream script(fake);
      script << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "calls.txt").string() << "'\n" << rest;
    }
    fs::permissions(fake, fs::perms::owner_all);
    return fake;
  }
  std::string calls() const { return fixture::readFile(dir_ / "calls.txt"); }

  transport::NativeAudio native_{transport::nativeLibraryFiles({})};
  std::unique_ptr<audio::WaveInDriver> waveIn_ = audio::systemWaveIn();
  audio::Meters meters_;
  StatePoster poster_;
  std::unique_ptr<fixture::RelayProcess> relay_;
  std::unique_ptr<pulse::ToneSink> tone_;
  std::unique_ptr<transport::AudioServer> server_;
  std::unique_ptr<send::SendControl> control_;
  std::unique_ptr<send::FFmpegSender> sender_;  // last: goes first
};

TEST_F(FFmpegSendLoopTest, FFmpegThatExitsAtOnceIsRetriedAfterAPauseWithItsLinesLogged) {
  makeLink("127.0.0.111");
  ASSERT_TRUE(start(kBadInput));

  // The start's own refresh (state 0, for the buttons), then two attempts,
  // each connecting and failed: FFmpeg ended before its SRT output opened.
  ASSERT_TRUE(fixture::waitUntil([&] { return findRun(poster_.seen(), {1, 3, 1, 3}) != std::string::npos; }, 60s))
      << "states seen: " << poster_.seen().size();
  const auto seen = poster_.seen();
  EXPECT_EQ(findRun(seen, {0, 1, 3, 1}), findRun(seen, {1, 3, 1}));
  EXPECT_EQ(seen.front().state, 0);
  for (const auto& s : seen) EXPECT_NE(s.state, kConnected);
  const std::size_t again = findRun(seen, {1, 3, 1});
  const std::size_t failed = findRun(seen, {1, 3});
  const auto pause = seen[again].at - seen[failed].at;
  EXPECT_GE(pause, fixture::kShortestRetryPause);
  EXPECT_LT(pause, 20s);

  control_->stopSend();
  ASSERT_TRUE(sender_->waitIdle(base::deadlineIn(30s)));
  EXPECT_EQ(control_->state.load(), core::LinkState::stopped);
  EXPECT_EQ(control_->active.load(), 0);

  // Every run wrote its own header, and FFmpeg's complaint about the input
  // follows it, before the next header.
  const std::string text = log();
  std::vector<std::string> sessions;
  for (auto at = text.find(kHeader); at != std::string::npos;) {
    const auto next = text.find(kHeader, at + 1);
    sessions.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_GE(sessions.size(), 2u) << text;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(sessions[i].find(kBadInput), std::string::npos) << "session " << i << ":\n" << sessions[i];
    EXPECT_EQ(sessions[i].find("[info]"), std::string::npos) << sessions[i];
    EXPECT_EQ(sessions[i].find("[verbose]"), std::string::npos) << sessions[i];
    EXPECT_EQ(sessions[i].find("[error]"), std::string::npos) << sessions[i];
  }
}

// Nothing listens at the server's address: FFmpeg runs, captures and
// encodes, but its SRT output never opens. The link is not connected while
// it tries, its failure is the failed state with FFmpeg's own words in the
// log, and the packets FFmpeg only queued are not counted as sent.
TEST_F(FFmpegSendLoopTest, NothingListeningIsAFailedLinkThatCountsNothing) {
  const std::string input = playTone("sonvale_aac_nobody");
  ASSERT_FALSE(input.empty());
  makeLink("127.0.0.111");
  ASSERT_TRUE(start(input));

  // Two whole attempts: each ends with the failed state.
  ASSERT_TRUE(fixture::waitUntil(
      [&] {
        const auto seen = poster_.seen();
        return std::count_if(seen.begin(), seen.end(), [](auto& s) { return s.state == kFailed; }) >= 2;
      },
      60s))
      << log();
  control_->stopSend();
  ASSERT_TRUE(sender_->waitIdle(base::deadlineIn(30s)));

  std::string order;
  for (const auto& s : poster_.seen()) order += static_cast<char>('0' + s.state);
  EXPECT_EQ(order.find('2'), std::string::npos) << "shown connected with nothing to connect to: " << order;
  EXPECT_EQ(control_->sentBytes.load(), 0) << "counted as sent with nothing connected";
  // FFmpeg says why, naming the address it could not open.
  EXPECT_GE(fixture::countOf(log(), "srt://127.0.0.111:8890"), 2u) << log();
}

// The audio server refuses the publish (another publisher holds the ID):
// with either codec the link is never shown connected and counts nothing;
// it fails and retries.
TEST_F(FFmpegSendLoopTest, RefusedPublishIsAFailedLinkWithEitherCodec) {
  ASSERT_NO_FATAL_FAILURE(startRelay());
  auto holder = fixture::ChildProcess::start(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000", "-ac", "1", "-c:a", "aac", "-b:a", "96k", "-f", "mpegts",
       relay_->url("publish:aac_loop")},
      {.name = "ffmpeg holder"});
  ASSERT_TRUE(holder) << holder.error().text;
  ASSERT_TRUE(relay_->waitForLine("accepted publisher \"aac_loop\"", 30s)) << relay_->output();
  const std::string sink = "sonvale_aac_refused";
  const std::string aacInput = playTone(sink);
  ASSERT_FALSE(aacInput.empty());
  const std::string opusInput = pulse::monitorInputName(sink);
  ASSERT_FALSE(opusInput.empty());
  makeLink("127.0.0.112");

  const struct {
    core::Codec codec;
    std::string input;
  } cases[] = {{core::Codec::aac, aacInput}, {core::Codec::opus, opusInput}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec.name()));
    const std::size_t from = poster_.seen().size();
    const int64_t bytesBefore = control_->sentBytes.load();
    const std::size_t refusedBefore = relay_->countLines("stream \"aac_loop\" already has a publisher");
    ASSERT_TRUE(control_->start(send::SendRequest{c.input, *core::StreamId::from("aac_loop"), c.codec,
                                                  *core::Bitrate::fromKbps(96), *core::Latency::fromMS(200)}));
    ASSERT_TRUE(fixture::waitUntil(
        [&] {
          const auto seen = poster_.seen();
          return std::count_if(seen.begin() + from, seen.end(), [](auto& s) { return s.state == kFailed; }) >= 2;
        },
        60s))
        << log() << relay_->output();
    control_->stopSend();
    ASSERT_TRUE(sender_->waitIdle(base::deadlineIn(30s)));
    ASSERT_TRUE(control_->waitNativeSendEnded(base::deadlineIn(30s)));

    const auto seen = poster_.seen();
    std::string order;
    for (std::size_t i = from; i < seen.size(); ++i) order += static_cast<char>('0' + seen[i].state);
    EXPECT_EQ(order.find('2'), std::string::npos) << "a refused publish shown connected: " << order;
    EXPECT_EQ(control_->sentBytes.load(), bytesBefore) << "a refused publish counted as sent";
    // The server writes its refusal after it answers, so the link may see
    // the refusal before the line is there: wait for it.
    EXPECT_TRUE(relay_->waitForLines("stream \"aac_loop\" already has a publisher", refusedBefore + 2, 10s))
        << relay_->output();
  }
  EXPECT_EQ(relay_->countLines("accepted publisher \"aac_loop\""), 1u) << relay_->output();
}

// "Parar" and at once "Conectar IP" again: FFmpeg is asked to finish, so it
// closes its SRT connection and the server lets go of the ID at once; the
// new FFmpeg's publish is accepted the first time, not refused while the
// server still holds the old one.
TEST_F(FFmpegSendLoopTest, StopThenStartAtOnceIsAcceptedByTheServer) {
  ASSERT_NO_FATAL_FAILURE(startRelay());
  const std::string input = playTone("sonvale_aac_restart");
  ASSERT_FALSE(input.empty());
  makeLink("127.0.0.112");

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(start(input));
    ASSERT_TRUE(relay_->waitForLines("accepted publisher \"aac_loop\"", static_cast<std::size_t>(run), 30s))
        << relay_->output();
    ASSERT_TRUE(fixture::waitUntil([&] { return control_->state.load() == core::LinkState::connected; }, 30s))
        << "state " << control_->state.load() << "\n" << log();
    const int64_t before = control_->sentBytes.load();
    ASSERT_TRUE(fixture::waitUntil([&] { return control_->sentBytes.load() > before; }, 30s));
    control_->stopSend();
  }
  ASSERT_TRUE(sender_->waitIdle(base::deadlineIn(30s)));
  EXPECT_EQ(control_->state.load(), core::LinkState::stopped);
  EXPECT_EQ(relay_->countLines("already has a publisher"), 0u) << relay_->output();
  EXPECT_TRUE(relay_->waitForLines("closed publisher \"aac_loop\"", 2, 30s)) << relay_->output();
}

TEST_F(FFmpegSendLoopTest, StopWhileFFmpegRunsEndsItAndClearsStateAndMeter) {
  ASSERT_NO_FATAL_FAILURE(startRelay());
  const std::string input = playTone("sonvale_aac_loop");
  ASSERT_FALSE(input.empty());
  makeLink("127.0.0.112");
  ASSERT_TRUE(start(input));

  ASSERT_TRUE(relay_->waitForLine("accepted publisher \"aac_loop\"", 30s)) << relay_->output();
  // The meter follows the tone (from FFmpeg's PCM copy): −12 dBFS peak is
  // −15 dBFS RMS, level (−15 + 48) × 1000 / 48 ≈ 687.
  ASSERT_TRUE(fixture::waitUntil([&] { return meters_[core::LinkId::send].rms.load() > 500; }, 30s)) << meters_[core::LinkId::send].rms.load();
  EXPECT_GT(meters_[core::LinkId::send].peak.load(), meters_[core::LinkId::send].rms.load());
  ASSERT_TRUE(fixture::waitUntil([&] { return control_->sentBytes.load() > 0; }, 30s));
  EXPECT_EQ(control_->state.load(), core::LinkState::connected);

  const std::size_t before = poster_.seen().size();
  control_->stopSend();
  ASSERT_TRUE(sender_->waitIdle(base::deadlineIn(30s))) << "the send loop did not end";
  EXPECT_EQ(control_->state.load(), core::LinkState::stopped);
  EXPECT_EQ(meters_[core::LinkId::send].rms.load(), 0);
  EXPECT_EQ(meters_[core::LinkId::send].peak.load(), 0);
  EXPECT_EQ(meters_[core::LinkId::send].updated.load(), 0);
  const auto seen = poster_.seen();
  for (std::size_t i = before; i < seen.size(); ++i) EXPECT_NE(seen[i].state, kFailed);
  EXPECT_TRUE(relay_->waitForLine("closed publisher \"aac_loop\"", 30s)) << relay_->output();
}

// FFmpeg's capture, as the sender opens it, comes in packets of about 20 ms,
// the meter's chunk: smaller ones only cost FFmpeg more packets (and on an
// older FFmpeg more lines of -debug_ts text), larger ones would leave meter
// ticks without a chunk. The fragment is in bytes of FFmpeg's own capture
// format (stereo), and PulseAudio cuts its blocks only about that size, so
// the mean is what is checked.
TEST_F(FFmpegSendLoopTest, CapturePacketsAreAboutOneMeterChunkLong) {
  const std::string input = playTone("sonvale_aac_fragment");
  ASSERT_FALSE(input.empty());
  std::vector<std::string> argv = {"ffprobe", "-hide_banner", "-v", "error"};
  const auto capture = send::captureInputArgs(input);
  argv.insert(argv.end(), capture.begin(), capture.end());
  argv.insert(argv.end(), {"-read_intervals", "%+#40", "-show_entries", "packet=duration_time", "-of", "csv=p=0"});
  auto probe = fixture::ChildProcess::start(argv, {.name = "ffprobe", .captureStdout = true});
  ASSERT_TRUE(probe) << probe.error().text;
  const auto status = (*probe)->waitForExit(60s);
  ASSERT_TRUE(status && status->cleanExit()) << (*probe)->output();
  std::vector<double> durations;
  for (const auto& line : (*probe)->lines()) {
    double seconds = 0;
    if (std::sscanf(line.text.c_str(), "%lf", &seconds) == 1) durations.push_back(seconds);
  }
  ASSERT_GE(durations.size(), 30u) << (*probe)->output();
  // The first packets may hold whatever the source had buffered.
  double sum = 0;
  for (std::size_t i = 5; i < durations.size(); ++i) sum += durations[i];
  const double mean = sum / static_cast<double>(durations.size() - 5);
  EXPECT_GT(mean, 0.016) << (*probe)->output();
  EXPECT_LT(mean, 0.025) << (*probe)->output();
}

TEST_F(FFmpegSendLoopTest, SendIDFromAHandEditedConfigReachesTheServerAsOneValue) {
  // The settings window and the window's start refuse this ID; the sender
  // still hands on whatever it is given as one value. Unescaped,
  // ":timeout=1" would become an option of its own.
  ASSERT_NO_FATAL_FAILURE(startRelay());
  makeLink("127.0.0.112");
  control_->active.store(1);
  sender_->start(std::string(pulse::kSinkA) + ".monitor", "x:timeout=1", *core::Bitrate::fromKbps(96),
                 *core::Latency::fromMS(200));
  EXPECT_TRUE(relay_->waitForLine("malformed stream ID \"publish:x:timeout=1\"", 30s)) << relay_->output();
  control_->stopSend();
  ASSERT_TRUE(sender_->waitIdle(base::deadlineIn(30s)));
}

TEST_F(FFmpegSendLoopTest, StopDuringThePauseStartsNoNewProcess) {
  makeLink("127.0.0.111");
  ASSERT_TRUE(start(kBadInput));
  ASSERT_TRUE(fixture::waitUntil([&] { return control_->state.load() == core::LinkState::failed; }, 60s));
  control_->stopSend();
  const std::size_t runs = fixture::countOf(log(), kHeader);
  ASSERT_TRUE(sender_->waitIdle(base::deadlineIn(30s)));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fixture::countOf(log(), kHeader), runs) << log();
  EXPECT_EQ(control_->state.load(), core::LinkState::stopped);
}

TEST_F(FFmpegSendLoopTest, StopThenStartAtOnceLeavesOneLoop) {
  makeLink("127.0.0.111");
  ASSERT_TRUE(start(kBadInput));
  ASSERT_TRUE(fixture::waitUntil([&] { return control_->state.load() == core::LinkState::failed; }, 60s));

  // Stop, and start again while the first loop is still in its pause.
  control_->stopSend();
  const std::size_t restart = poster_.seen().size();
  ASSERT_TRUE(start(kBadInput));
  ASSERT_TRUE(fixture::waitUntil(
      [&] {
        const auto seen = poster_.seen();
        return std::count_if(seen.begin() + restart, seen.end(), [](auto& s) { return s.state == 3; }) >= 3;
      },
      60s));

  // One loop posts 1, 3 for each attempt and waits the retry pause before the next
  // one. A second loop beside it would break that order or start an attempt
  // within the other's pause.
  const auto seen = poster_.seen();
  std::size_t first = restart;
  while (first < seen.size() && seen[first].state != 1) ++first;
  std::string order;
  for (std::size_t i = first; i < seen.size(); ++i) {
    order += static_cast<char>('0' + seen[i].state);
    if (seen[i].state == 1 && i > first) {
      ASSERT_EQ(seen[i - 1].state, 3) << order;
      EXPECT_GE(seen[i].at - seen[i - 1].at, fixture::kShortestRetryPause)
          << "an attempt started within the pause: " << order;
    }
  }
  EXPECT_EQ(order.substr(0, 6), "131313") << order;

  control_->stopSend();
  ASSERT_TRUE(sender_->waitIdle(base::deadlineIn(30s)));
  EXPECT_EQ(control_->state.load(), core::LinkState::stopped);
}

// FFmpeg is asked what it supports once per process, and a failed
// question is remembered too: every retry of a link with a broken FFmpeg
// starts one process, not two.
TEST_F(FFmpegSendLoopTest, FFmpegIsAskedOnceWhateverItAnswers) {
  // An "FFmpeg" that counts its runs and fails every one, the question
  // about its options included.
  makeLink("127.0.0.111", fakeFFmpeg("echo 'falhou' >&2\nexit 1\n"));
  ASSERT_TRUE(start(kBadInput));
  ASSERT_TRUE(fixture::waitUntil([&] { return findRun(poster_.seen(), {1, 3, 1, 3, 1, 3}) != std::string::npos; }, 60s));
  control_->stopSend();
  ASSERT_TRUE(sender_->waitIdle(base::deadlineIn(30s)));

  const std::string text = calls();
  EXPECT_EQ(fixture::countOf(text, "-hide_banner -h long\n"), 1u) << text;
  EXPECT_GE(fixture::countOf(text, "-filter_complex"), 3u) << text;
}

// "Parar" while FFmpeg is still being asked what it supports, by an FFmpeg
// that never answers: the question is given up at once and the loop ends
// without starting a send, instead of holding the stop for the question's
// own 10 s limit.
TEST_F(FFmpegSendLoopTest, StopWhileFFmpegIsAskedEndsTheQuestion) {
  makeLink("127.0.0.111", fakeFFmpeg("case \"$*\" in *'-h long'*) exec sleep 60 ;; esac\nexit 1\n"));
  ASSERT_TRUE(start(kBadInput));
  ASSERT_TRUE(fixture::waitUntil([&] { return calls().find("-h long") != std::string::npos; }, 30s));
  control_->stopSend();
  EXPECT_TRUE(sender_->waitIdle(base::deadlineIn(5s))) << "the stop waits for the question";
  EXPECT_EQ(control_->state.load(), core::LinkState::stopped);
  EXPECT_EQ(fixture::countOf(calls(), "-filter_complex"), 0u) << calls();
}

// An FFmpeg that takes no notice of being asked to finish (it ignores
// SIGTERM) is killed after the grace: "Parar" is never held up by it.
TEST_F(FFmpegSendLoopTest, AnFFmpegThatIgnoresTheStopIsKilled) {
  // Says its SRT output is open, then only sleeps with SIGTERM ignored,
  // holding its standard output open.
  makeLink("127.0.0.111",
           fakeFFmpeg("case \"$*\" in *'-h long'*) exit 0 ;; esac\n"
                      "echo '[mpegts @ 0x1] [verbose] muxrate VBR, sdt every 500 ms, pat/pmt every 100 ms' >&2\n"
                      "trap '' TERM\nexec sleep 120\n"));
  ASSERT_TRUE(start(kBadInput));
  ASSERT_TRUE(fixture::waitUntil([&] { return control_->state.load() == core::LinkState::connected; }, 30s))
      << "state " << control_->state.load() << "\n" << log();
  control_->stopSend();
  EXPECT_EQ(control_->state.load(), core::LinkState::stopped);
  EXPECT_TRUE(sender_->waitIdle(base::deadlineIn(30s))) << "the loop still waits for its FFmpeg";
  EXPECT_EQ(control_->state.load(), core::LinkState::stopped);
}

// An Opus start while an AAC loop sits in its retry pause: the AAC loop
// ends without another attempt, no FFmpeg runs beside the native session,
// and nothing the old loop does later shows over the connected link.
TEST_F(FFmpegSendLoopTest, AnOpusStartEndsTheAacLoopFirst) {
  ASSERT_NO_FATAL_FAILURE(startRelay());
  const std::string sink = "sonvale_aac_opus";
  ASSERT_FALSE(playTone(sink).empty());
  const std::string native = pulse::monitorInputName(sink);
  ASSERT_FALSE(native.empty());
  makeLink("127.0.0.112");

  ASSERT_TRUE(start(kBadInput));
  ASSERT_TRUE(fixture::waitUntil([&] { return control_->state.load() == core::LinkState::failed; }, 60s));
  control_->stopSend();
  const std::size_t runs = fixture::countOf(log(), kHeader);
  ASSERT_TRUE(control_->start(send::SendRequest{native, *core::StreamId::from("aac_loop"), core::Codec::opus,
                                                *core::Bitrate::fromKbps(96), *core::Latency::fromMS(200)}));
  ASSERT_TRUE(fixture::waitUntil([&] { return control_->state.load() == core::LinkState::connected; }, 30s))
      << log() << relay_->output();
  const std::size_t connected = poster_.seen().size();

  // Well past the AAC loop's pause.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(control_->state.load(), core::LinkState::connected);
  const auto seen = poster_.seen();
  for (std::size_t i = connected; i < seen.size(); ++i) EXPECT_EQ(seen[i].state, kConnected) << i;
  EXPECT_EQ(fixture::countOf(log(), kHeader), runs) << "FFmpeg ran again:\n" << log();
  EXPECT_TRUE(sender_->waitIdle(base::deadlineIn(1s))) << "the AAC loop still runs";

  control_->stopSend();
  ASSERT_TRUE(control_->waitNativeSendEnded(base::deadlineIn(30s)));
}

}  // namespace
