// The native Opus send link run by its SendControl in this process, against
// the real pieces: libsrt and libopus, the relay of tools/audio-server on a
// loopback address, and PulseAudio capture of a null sink's monitor into
// which a tone is played.
//
// Each test has its own loopback address (127.0.0.62 to .67) and its own
// null sink named after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/input_names.h"
#include "audio/level_meter.h"
#include "audio/wave_in.h"
#include "send/send_control.h"
#include "support/link_state_print.h"
#include "support/process_usage.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"
#include "support/tone.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"
#include "core/link_events.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSendID = "estudio";

// The platform's capture driver, counting how many devices are open at once.
// Everything else goes straight to the real driver.
class CountingDriver final : public audio::WaveInDriver {
 public:
  explicit CountingDriver(std::unique_ptr<audio::WaveInDriver> real) : real_(std::move(real)) {}

  std::vector<std::optional<std::string>> devices() override { return real_->devices(); }

  std::expected<std::unique_ptr<audio::WaveIn>, audio::MMResult> open(std::uint32_t device) override {
    auto opened = real_->open(device);
    if (!opened) return std::unexpected(opened.error());
    const int now = ++open_;
    opens_.fetch_add(1);
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    return std::make_unique<Device>(std::move(*opened), open_);
  }

  int opens() const { return opens_.load(); }
  int mostAtOnce() const { return most_.load(); }
  int openNow() const { return open_.load(); }

 private:
  class Device final : public audio::WaveIn {
   public:
    Device(std::unique_ptr<audio::WaveIn> real, std::atomic<int>& open) : real_(std::move(real)), open_(open) {}
    ~Device() override {
      real_.reset();
      release();
    }
    audio::MMResult prepare(int b) override { return real_->prepare(b); }
    audio::MMResult add(int b) override { return real_->add(b); }
    audio::MMResult start() override { return real_->start(); }
    audio::MMResult reset() override { return real_->reset(); }
    audio::MMResult unprepare(int b) override { return real_->unprepare(b); }
    audio::MMResult close() override {
      const audio::MMResult r = real_->close();
      if (r == audio::kMMNoError) release();
      return r;
    }
    bool done(int b) const override { return real_->done(b); }
    bool waitDone(int b, std::chrono::milliseconds limit) override { return real_->waitDone(b, limit); }
    std::uint32_t bytesRecorded(int b) const override { return real_->bytesRecorded(b); }
    std::span<const std::uint8_t> data(int b) const override { return real_->data(b); }

   private:
    void release() {
      if (!released_) {
        released_ = true;
        --open_;
      }
    }
    std::unique_ptr<audio::WaveIn> real_;
    std::atomic<int>& open_;
    bool released_ = false;
  };

  std::unique_ptr<audio::WaveInDriver> real_;
  std::atomic<int> open_{0};
  std::atomic<int> opens_{0};
  std::atomic<int> most_{0};
};

// One send link: meters and control, started with Opus at 96 kbit/s and 300 ms.
struct Link {
  Link(const std::string& address, const fs::path& dir, audio::WaveInDriver& driver) {
    transport::AudioServerSettings settings = transport::AudioServerSettings::fromBuild();
    settings.host = address;
    server = std::make_unique<transport::AudioServer>(settings);
    control = std::make_unique<send::SendControl>(native, *server, driver, meters, poster, dir);
  }

  bool start(const std::string& input, const std::string& sendID = kSendID) {
    return control->start(send::SendRequest{input, *core::StreamId::from(sendID), core::Codec::opus,
                                            *core::Bitrate::fromKbps(96), *core::Latency::fromMS(300)});
  }

  bool waitState(core::LinkState s, std::chrono::milliseconds timeout) {
    return fixture::waitUntil([&] { return control->state.load() == s; }, timeout);
  }

  transport::NativeAudio native{transport::nativeLibraryFiles({})};
  std::unique_ptr<transport::AudioServer> server;
  audio::Meters meters;
  core::NoLinkEvents poster;
  std::unique_ptr<send::SendControl> control;  // last: goes first
};

class NativeSendTest : public fixture::FolderTest<pulse::PulseTest> {
 protected:
  void TearDown() override {
    links_.clear();
    tone_.reset();
    FolderTest::TearDown();
  }

  // A null sink of the test's own (tests running side by side share the
  // sound server), a tone playing into it, and its monitor's entry in the
  // input list.
  void playToneInto(const std::string& sink) {
    auto t = pulse::ToneSink::start(sink, tone::sineSamples(1000.0, -12.0, tone::kSampleRate));
    ASSERT_TRUE(t) << t.error().text;
    tone_ = std::move(*t);

    names_ = audio::nativeInputNames(driver_);
    const std::string prefix = pulse::monitorName(sink) + " [entrada ";
    for (const auto& n : names_) {
      if (n.starts_with(prefix)) input_ = n;
    }
    ASSERT_FALSE(input_.empty()) << "no input for " << pulse::monitorName(sink);
  }

  void startRelay(const std::string& address) {
    auto r = fixture::RelayProcess::start({.address = address});
    ASSERT_TRUE(r) << r.error().text;
    relay_ = std::move(*r);
  }

  Link& makeLink(const std::string& address, const std::string& name = "a") {
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    links_.push_back(std::make_unique<Link>(address, d, driver_));
    return *links_.back();
  }

  fs::path logOf(const std::string& name = "a") const { return dir_ / name / "divadir.log"; }

  // The relay's lines about publishers of `id`, in order.
  std::vector<std::string> publisherLines(const std::string& id) const {
    std::vector<std::string> out;
    const std::string tag = "publisher \"" + id + "\"";
    for (const auto& l : relay_->lines()) {
      if (l.text.find(tag) != std::string::npos || l.text.find("stream \"" + id + "\"") != std::string::npos) {
        out.push_back(l.text);
      }
    }
    return out;
  }

  // Accepted and closed publisher lines must alternate, starting with an
  // acceptance, and nothing may have been refused.
  // Runs `cycle` (one start and stop of `link`) `cycles` times: afterwards
  // the link is stopped and the process has the threads and descriptors it
  // had after the first cycle (whose one-time threads stay).
  void expectCyclesLeaveNothing(Link& link, int cycles, const std::function<void()>& cycle, const char* what) {
    cycle();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(link.control->waitNativeSendEnded(base::deadlineIn(10s)));
    const fixture::Usage baseline = fixture::settledUsage(3s, 30s);
    for (int i = 1; i < cycles; ++i) {
      SCOPED_TRACE(i);
      cycle();
      ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_TRUE(link.control->waitNativeSendEnded(base::deadlineIn(10s)));
    EXPECT_EQ(link.control->state.load(), core::LinkState::stopped);
    fixture::Usage after = fixture::usageNow();
    fixture::waitUntil([&] { return (after = fixture::usageNow()) == baseline; }, 30s);
    EXPECT_EQ(after, baseline);
    std::printf("[ measured ] %s, after the first cycle: %zu threads, %zu descriptors; after %d: %zu, %zu\n", what,
                baseline.threads, baseline.fds, cycles, after.threads, after.fds);
  }

  void expectOnePublisherAtATime(const std::string& id, std::size_t sessions) {
    const auto lines = publisherLines(id);
    std::size_t accepted = 0;
    bool open = false;
    for (const auto& l : lines) {
      SCOPED_TRACE(l);
      if (l.starts_with("accepted publisher")) {
        EXPECT_FALSE(open) << "a second publisher was accepted before the first closed";
        open = true;
        ++accepted;
      } else if (l.starts_with("closed publisher")) {
        EXPECT_TRUE(open);
        open = false;
      } else {
        ADD_FAILURE() << "unexpected relay line";
      }
    }
    EXPECT_EQ(accepted, sessions) << relay_->output();
  }

  std::unique_ptr<fixture::RelayProcess> relay_;
  std::unique_ptr<pulse::ToneSink> tone_;
  CountingDriver driver_{audio::systemWaveIn()};
  std::vector<std::string> names_;
  std::string input_;
  std::vector<std::unique_ptr<Link>> links_;
};

// Stopping while srt_connect waits: the attempt ends within the connect
// time-out, logs nothing and never opens the capture device.
TEST_F(NativeSendTest, StopDuringConnectLogsNothing) {
  ASSERT_NO_FATAL_FAILURE(playToneInto("sonvale_send62"));
  // A plain UDP socket where the audio server would be: it hears the SRT
  // handshake (so the session is inside srt_connect) and never answers.
  // (Python, because a socket header here would clash with namespace send.)
  auto listener = fixture::ChildProcess::start(
      {"python3", "-c",
       "import socket, sys, time\n"
       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
       "s.bind(('127.0.0.62', 8890))\n"
       "print('bound', file=sys.stderr, flush=True)\n"
       "s.recv(2048)\n"
       "print('handshake', file=sys.stderr, flush=True)\n"
       "time.sleep(60)\n"},
      {.name = "udp listener"});
  ASSERT_TRUE(listener) << listener.error().text;
  ASSERT_TRUE((*listener)->waitForLine("bound", 20s)) << (*listener)->output();

  Link& link = makeLink("127.0.0.62");
  ASSERT_TRUE(link.start(input_));
  ASSERT_TRUE((*listener)->waitForLine("handshake", 20s)) << "no handshake reached 127.0.0.62:8890";
  EXPECT_EQ(link.control->state.load(), core::LinkState::connecting);

  const auto stoppedAt = Clock::now();
  link.control->stopSend();
  ASSERT_TRUE(link.control->waitNativeSendEnded(base::deadlineIn(10s)));
  EXPECT_LT(Clock::now() - stoppedAt, 5s) << "bounded by the 1.5 s connect time-out";

  EXPECT_EQ(link.control->state.load(), core::LinkState::stopped);
  EXPECT_EQ(driver_.opens(), 0);
  EXPECT_FALSE(fs::exists(logOf())) << fixture::readFile(logOf());
}

// The input is looked up after the connection is made: a name no device
// matches ends the attempt with its own text, and the socket is closed on
// that way out (the relay sees the publisher go).
TEST_F(NativeSendTest, UnknownInputEndsEachAttempt) {
  ASSERT_NO_FATAL_FAILURE(playToneInto("sonvale_send65"));
  startRelay("127.0.0.65");
  Link& link = makeLink("127.0.0.65");
  ASSERT_TRUE(link.start("Nada [entrada 9]"));

  const std::string line = "\nEnvio Opus nativo: entrada de áudio não encontrada: Nada [entrada 9]\n";
  ASSERT_TRUE(fixture::waitUntil([&] { return fixture::readFile(logOf()).find(line) != std::string::npos; }, 30s))
      << fixture::readFile(logOf());
  EXPECT_TRUE(link.waitState(core::LinkState::failed, 10s)) << "state " << link.control->state.load();
  EXPECT_TRUE(relay_->waitForLine("closed publisher \"estudio\"", 10s)) << relay_->output();
  link.control->stopSend();
  ASSERT_TRUE(link.control->waitNativeSendEnded(base::deadlineIn(10s)));
  EXPECT_EQ(driver_.opens(), 0);
  EXPECT_EQ(link.control->state.load(), core::LinkState::stopped);
}

// The audio server refusing the stream ID (a publisher already holds it):
// the attempt fails as a connection failure and is retried; the link that
// holds the ID keeps sending.
TEST_F(NativeSendTest, RefusedStreamIDIsAConnectFailure) {
  ASSERT_NO_FATAL_FAILURE(playToneInto("sonvale_send66"));
  startRelay("127.0.0.66");
  Link& first = makeLink("127.0.0.66", "a");
  ASSERT_TRUE(first.start(input_));
  ASSERT_TRUE(first.waitState(core::LinkState::connected, 20s)) << "state " << first.control->state.load();

  Link& second = makeLink("127.0.0.66", "b");
  ASSERT_TRUE(second.start(input_));
  const std::string line = "\nEnvio Opus nativo: falha ao conectar o link de áudio\n";
  ASSERT_TRUE(fixture::waitUntil([&] { return fixture::readFile(logOf("b")).find(line) != std::string::npos; }, 30s))
      << fixture::readFile(logOf("b")) << relay_->output();
  EXPECT_TRUE(relay_->waitForLine("stream \"estudio\" already has a publisher", 10s));
  EXPECT_TRUE(second.waitState(core::LinkState::failed, 10s));

  EXPECT_EQ(first.control->state.load(), core::LinkState::connected);
  EXPECT_FALSE(fs::exists(logOf("a"))) << fixture::readFile(logOf("a"));
  EXPECT_EQ(driver_.mostAtOnce(), 1);
  second.control->stopSend();
  first.control->stopSend();
}

// "Parar" followed at once by "Conectar IP": the new session waits until
// the old one has closed its capture device and its socket. Were they to
// overlap, the relay would refuse the second publisher of the ID and the
// attempt would be logged as failed.
TEST_F(NativeSendTest, StopThenStartAtOnceWaitsForTheOldSession) {
  ASSERT_NO_FATAL_FAILURE(playToneInto("sonvale_send63"));
  startRelay("127.0.0.63");
  Link& link = makeLink("127.0.0.63");
  ASSERT_TRUE(link.start(input_));
  ASSERT_TRUE(link.waitState(core::LinkState::connected, 20s)) << "state " << link.control->state.load();

  constexpr int kRestarts = 5;
  for (int i = 0; i < kRestarts; ++i) {
    SCOPED_TRACE(i);
    // Let the session send for a moment so it is busy when told to stop.
    const int64_t sent = link.control->sentBytes.load();
    ASSERT_TRUE(fixture::waitUntil([&] { return link.control->sentBytes.load() > sent + 2000; }, 10s));
    link.control->stopSend();
    EXPECT_EQ(link.control->state.load(), core::LinkState::stopped);
    ASSERT_TRUE(link.start(input_));
    ASSERT_TRUE(link.waitState(core::LinkState::connected, 20s)) << "state " << link.control->state.load();
  }
  link.control->stopSend();
  ASSERT_TRUE(link.control->waitNativeSendEnded(base::deadlineIn(10s)));
  ASSERT_TRUE(relay_->waitForLines("closed publisher \"estudio\"", kRestarts + 1, 10s)) << relay_->output();

  EXPECT_EQ(driver_.mostAtOnce(), 1);
  EXPECT_EQ(driver_.opens(), kRestarts + 1);
  EXPECT_EQ(driver_.openNow(), 0);
  expectOnePublisherAtATime(kSendID, kRestarts + 1);
  EXPECT_FALSE(fs::exists(logOf())) << fixture::readFile(logOf());
}

// No thread, socket or encoder outlives its session: fifty starts and stops
// leave the process with the threads and descriptors it had after the
// first (whose one-time threads — libsrt's, the relay fixture's — stay).
TEST_F(NativeSendTest, FiftyCyclesLeaveNoThreadsOrDescriptors) {
  ASSERT_NO_FATAL_FAILURE(playToneInto("sonvale_send64"));
  startRelay("127.0.0.64");
  Link& link = makeLink("127.0.0.64");
  auto cycle = [&] {
    ASSERT_TRUE(link.start(input_));
    ASSERT_TRUE(link.waitState(core::LinkState::connected, 20s)) << "state " << link.control->state.load();
    link.control->stopSend();
  };

  constexpr int kCycles = 50;
  ASSERT_NO_FATAL_FAILURE(expectCyclesLeaveNothing(link, kCycles, cycle, "one path"));
  EXPECT_EQ(link.meters[core::LinkId::send].rms.load(), 0);

  EXPECT_EQ(driver_.opens(), kCycles);
  EXPECT_EQ(driver_.mostAtOnce(), 1);
  EXPECT_EQ(driver_.openNow(), 0);
  ASSERT_TRUE(relay_->waitForLines("closed publisher \"estudio\"", kCycles, 10s)) << relay_->output();
  expectOnePublisherAtATime(kSendID, kCycles);
  EXPECT_FALSE(fs::exists(logOf())) << fixture::readFile(logOf());
}

// Two paths, each a task and a socket of its own (path B on the same relay
// under "_b"): twenty starts and stops leave no path task, socket or
// capture behind, each start publishes once on each path and captures once,
// and a stopped link has no path records left.
TEST_F(NativeSendTest, TwoPathCyclesLeaveNoThreadsOrDescriptors) {
  ASSERT_NO_FATAL_FAILURE(playToneInto("sonvale_send67"));
  startRelay("127.0.0.67");
  Link& link = makeLink("127.0.0.67");
  link.server->setLinkPaths({"127.0.0.67", "", ""});
  auto cycle = [&] {
    ASSERT_TRUE(link.start(input_));
    ASSERT_TRUE(link.waitState(core::LinkState::connected, 20s)) << "state " << link.control->state.load();
    ASSERT_TRUE(fixture::waitUntil([&] { return link.control->paths.snapshot().size() == 2; }, 10s));
    link.control->stopSend();
  };

  constexpr int kCycles = 20;
  ASSERT_NO_FATAL_FAILURE(expectCyclesLeaveNothing(link, kCycles, cycle, "two paths"));
  EXPECT_TRUE(link.control->paths.snapshot().empty());

  EXPECT_EQ(driver_.opens(), kCycles);
  EXPECT_EQ(driver_.mostAtOnce(), 1);
  EXPECT_EQ(driver_.openNow(), 0);
  ASSERT_TRUE(relay_->waitForLines("closed publisher \"estudio_b\"", kCycles, 10s)) << relay_->output();
  expectOnePublisherAtATime(kSendID, kCycles);
  expectOnePublisherAtATime(std::string(kSendID) + "_b", kCycles);
  EXPECT_FALSE(fs::exists(logOf())) << fixture::readFile(logOf());
}

}  // namespace
