// One receive attempt with the real pieces: the relay on 127.0.0.89, FFmpeg
// publishing AAC-LC in MPEG-TS, libsrt, libVLC and the private PulseAudio
// daemon's null sinks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/wave_out.h"
#include "receive/network_input.h"
#include "receive/receive_session.h"
#include "support/process_usage.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAddress = "127.0.0.89";

// One attempt on a thread of the test, with hooks that record what they saw.
struct Attempt {
  std::atomic<bool> ready{false};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> meters{0};
  std::atomic<Clock::rep> clearedAt{0};
  std::optional<base::Status> result;
  Clock::time_point returnedAt;
  receive::LiveFlag live = std::make_shared<std::atomic<bool>>(true);
  std::jthread thread;

  void start(const receive::ReceiveParts& parts, const std::string& id, std::int64_t latency,
             std::uint32_t device) {
    receive::ReceiveHooks h;
    h.meter = [this](std::span<const std::uint8_t>) { meters.fetch_add(1); };
    h.clear = [this] { clearedAt.store(Clock::now().time_since_epoch().count()); };
    h.bytes = [this](std::uint32_t n) { bytes.fetch_add(n); };
    h.ready = [this] { ready.store(true); };
    thread = std::jthread([this, &parts, id, latency, device, h] {
      result = receive::runVLCReceiver(parts, id, core::Latency::orDefault(latency), device, live, h);
      returnedAt = Clock::now();
    });
  }
  void finish() {
    if (thread.joinable()) thread.join();
  }
};

class ReceiveSessionTest : public fixture::FolderTest<pulse::PulseTest> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    if (HasFatalFailure()) return;
    auto relay = fixture::RelayProcess::start({.address = kAddress});
    ASSERT_TRUE(relay) << relay.error().text;
    relay_ = std::move(*relay);
    transport::AudioServerSettings settings = transport::AudioServerSettings::fromBuild();
    settings.host = kAddress;
    server_ = std::make_unique<transport::AudioServer>(settings);
  }
  void TearDown() override {
    publisher_.reset();
    relay_.reset();
    FolderTest::TearDown();
  }

  void publish(const std::string& id) {
    const std::string url = "srt://" + std::string(kAddress) + ":8890?streamid=publish:" + id +
                            "&pkt_size=1316&mode=caller&transtype=live";
    auto p = fixture::ChildProcess::start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
                                           "-f", "lavfi", "-i", "aevalsrc=0.25*sin(2*PI*997*t):s=48000",
                                           "-ac", "1", "-c:a", "aac", "-b:a", "128k", "-f", "mpegts", url},
                                          {.name = "ffmpeg"});
    ASSERT_TRUE(p) << p.error().text;
    publisher_ = std::move(*p);
    ASSERT_TRUE(relay_->waitForLine("accepted publisher \"" + id + "\"", 15s)) << relay_->output();
  }

  std::string log() const { return fixture::readFile(dir_ / "divadir.log"); }

  std::unique_ptr<fixture::RelayProcess> relay_;
  std::unique_ptr<fixture::ChildProcess> publisher_;
  std::unique_ptr<transport::AudioServer> server_;
  transport::NativeAudio native_{transport::nativeLibraryFiles({})};
  std::unique_ptr<audio::WaveOutDriver> waveOut_ = audio::systemWaveOut();
  receive::ReceiveSessionCounter sessions_;
  receive::ReceiveParts parts() { return {native_, *server_, *waveOut_, sessions_, dir_, {}}; }
};

// Repeated attempts, each stopped while it plays: the stop returns no error
// and every thread, socket, player, registry entry and device of an attempt
// is gone when it returns.
TEST_F(ReceiveSessionTest, NothingOutlivesItsSession) {
  ASSERT_NO_FATAL_FAILURE(publish("sessao"));
  const receive::ReceiveParts p = parts();
  std::optional<fixture::Usage> baseline;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Attempt a;
    a.start(p, "sessao", 300, audio::kWaveMapper);
    ASSERT_TRUE(fixture::waitUntil([&] { return a.ready.load() || a.result.has_value(); }, 30s));
    ASSERT_TRUE(a.ready.load()) << (a.result && !*a.result ? a.result->error().text : "") << "\n" << log();
    ASSERT_TRUE(fixture::waitUntil([&] { return a.meters.load() > 10 && a.bytes.load() > 0; }, 10s));
    EXPECT_EQ(sessions_.active(), 1);

    const auto stopAt = Clock::now();
    a.live->store(false);
    a.finish();
    ASSERT_TRUE(a.result);
    EXPECT_TRUE(*a.result) << a.result->error().text;
    EXPECT_LT(a.returnedAt - stopAt, 5s);
    EXPECT_EQ(sessions_.active(), 0);
    EXPECT_EQ(receive::registeredNetworkInputs(), 0u);

    const fixture::Usage now = fixture::settledUsage(500ms, 10s);
    if (!baseline) {
      baseline = now;
    } else {
      EXPECT_EQ(now, *baseline);
    }
  }
  const std::string text = log();
  EXPECT_NE(text.find("saída de áudio pronta em"), std::string::npos) << text;
  EXPECT_EQ(text.find("Falha"), std::string::npos) << text;
  EXPECT_TRUE(relay_->waitForLines("closed reader \"sessao\"", 3, 10s)) << relay_->output();
}

// An output that does not open ends the attempt with the output error, and
// the tear-down does not then wait for the playback result it already took.
TEST_F(ReceiveSessionTest, OutputThatDoesNotOpenEndsTheAttemptWithoutAnExtraWait) {
  ASSERT_NO_FATAL_FAILURE(publish("sem_saida"));
  const receive::ReceiveParts p = parts();
  Attempt a;
  a.start(p, "sem_saida", 300, 999);
  a.finish();
  ASSERT_TRUE(a.result);
  ASSERT_FALSE(*a.result);
  EXPECT_EQ(a.result->error().text, receive::kOutputFailedText);
  EXPECT_FALSE(a.ready.load());
  ASSERT_NE(a.clearedAt.load(), 0);
  const auto playbackEnded = Clock::time_point(Clock::duration(a.clearedAt.load()));
  EXPECT_LT(a.returnedAt - playbackEnded, 1500ms) << "the tear-down waited for a result it already had";
  EXPECT_EQ(sessions_.active(), 0);
}

// The server takes the reader but nobody publishes: after 15 s + 2 × L the
// attempt gives up, saying no bytes came.
TEST_F(ReceiveSessionTest, NoDecodedAudioInTimeEndsTheAttempt) {
  const receive::ReceiveParts p = parts();
  Attempt a;
  const auto t0 = Clock::now();
  a.start(p, "ninguem", 1, audio::kWaveMapper);
  a.finish();
  ASSERT_TRUE(a.result);
  ASSERT_FALSE(*a.result);
  EXPECT_EQ(a.result->error().text, "não chegou áudio decodificado no prazo; dados recebidos: 0 bytes");
  EXPECT_GE(a.returnedAt - t0, 15s);
  EXPECT_LT(a.returnedAt - t0, 40s);
  EXPECT_NE(log().find("reprodutor preparado em"), std::string::npos);
}

}  // namespace
