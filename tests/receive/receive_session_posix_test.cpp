// One receive attempt with the real pieces: the relay on 127.0.0.89, FFmpeg
// publishing AAC-LC in MPEG-TS, libsrt, libVLC and the private PulseAudio
// daemon's null sinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/wave_out.h"
#include "base/scope_exit.h"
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
  // The playback's delay report: the least audio seen waiting for the
  // output since it was last reset (what every sample waits at the least:
  // the delay, under the decoder's bursts) and the surplus dropped so far (ms).
  std::atomic<std::int64_t> leastWaitingMS{INT64_MAX};
  std::atomic<std::int64_t> droppedMS{0};
  std::atomic<int> reports{0};

  // The least audio waiting over `stretch` of play.
  std::int64_t leastWaitingOver(std::chrono::milliseconds stretch) {
    leastWaitingMS.store(INT64_MAX);
    std::this_thread::sleep_for(stretch);
    return leastWaitingMS.load();
  }
  std::optional<base::Status> result;
  Clock::time_point returnedAt;
  receive::LiveFlag live = std::make_shared<receive::RunLive>();
  std::jthread thread;

  void start(const receive::ReceiveParts& parts, const std::string& id, std::int64_t latency,
             std::uint32_t device) {
    receive::ReceiveHooks h;
    h.meter = [this](std::span<const std::uint8_t>) { meters.fetch_add(1); };
    h.clear = [this] { clearedAt.store(Clock::now().time_since_epoch().count()); };
    h.bytes = [this](std::uint32_t n) { bytes.fetch_add(n); };
    h.ready = [this] { ready.store(true); };
    h.delay = [this](std::int64_t waiting, std::int64_t dropped) {
      droppedMS.store(dropped);
      std::int64_t least = leastWaitingMS.load();
      while (waiting < least && !leastWaitingMS.compare_exchange_weak(least, waiting)) {
      }
      reports.fetch_add(1);
    };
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

// The output stands still for 1.5 s (its sink suspended, as a sound server
// does while it resumes an idle device): what arrived meanwhile piles up in
// the playback. Once the output plays again the surplus is dropped and the
// audio waiting for the output comes back to the pre-roll, and the session
// log says once how much went.
TEST_F(ReceiveSessionTest, DelayComesBackToThePrerollAfterTheOutputStalls) {
  constexpr std::int64_t kLatency = 200;
  const std::string sink = "sonvale_parada";
  auto module = pulse::loadSink(sink);
  ASSERT_TRUE(module) << module.error().text;
  base::ScopeExit unload([&] { (void)pulse::unloadModule(*module); });
  const auto devices = waveOut_->devices();
  const auto it = std::find(devices.begin(), devices.end(), std::optional<std::string>(sink));
  ASSERT_NE(it, devices.end());
  const auto device = static_cast<std::uint32_t>(it - devices.begin());
  const auto suspend = [&](bool on) {
    auto p = fixture::ChildProcess::start({"pactl", "suspend-sink", sink, on ? "1" : "0"}, {.name = "pactl"});
    ASSERT_TRUE(p) << p.error().text;
    const auto st = (*p)->waitForExit(15s);
    ASSERT_TRUE(st && st->cleanExit()) << (*p)->output();
  };

  ASSERT_NO_FATAL_FAILURE(publish("parada"));
  const receive::ReceiveParts p = parts();
  Attempt a;
  a.start(p, "parada", kLatency, device);
  base::ScopeExit stop([&] {
    a.live->store(false);
    a.finish();
  });
  ASSERT_TRUE(fixture::waitUntil([&] { return a.ready.load() || a.result.has_value(); }, 30s));
  ASSERT_TRUE(a.ready.load()) << (a.result && !*a.result ? a.result->error().text : "") << "\n" << log();
  // Whatever libVLC's first burst left behind is gone before the stall.
  ASSERT_TRUE(fixture::waitUntil([&] { return a.leastWaitingOver(1s) <= kLatency; }, 30s, 0ms));
  const std::int64_t droppedBefore = a.droppedMS.load();

  ASSERT_NO_FATAL_FAILURE(suspend(true));
  std::this_thread::sleep_for(1500ms);
  const int reportsInStall = a.reports.load();
  ASSERT_NO_FATAL_FAILURE(suspend(false));
  EXPECT_LE(a.reports.load() - reportsInStall, 5) << "the output did not stand still";

  // The stall left more than the pre-roll waiting ...
  const std::int64_t afterStall = a.leastWaitingOver(1s);
  EXPECT_GT(afterStall, kLatency + 60);
  // ... and the playback drops it again, back to the pre-roll, where it stays.
  EXPECT_TRUE(fixture::waitUntil([&] { return a.leastWaitingOver(1s) <= kLatency; }, 30s, 0ms))
      << "dropped " << a.droppedMS.load() << " ms";
  // A busy machine may hold a chunk or three back now and then; a surplus
  // like the stall's does not come back.
  for (int i = 0; i < 3; ++i) EXPECT_LE(a.leastWaitingOver(1s), kLatency + 60) << i;
  EXPECT_GT(a.droppedMS.load(), droppedBefore);
  EXPECT_FALSE(a.result.has_value());
  std::printf("least waiting after the stall %lld ms; dropped %lld ms\n", static_cast<long long>(afterStall),
              static_cast<long long>(a.droppedMS.load()));

  const std::int64_t dropped = a.droppedMS.load();
  a.live->store(false);
  a.finish();
  ASSERT_TRUE(a.result);
  EXPECT_TRUE(*a.result) << a.result->error().text;
  const std::string text = log();
  const std::string line = std::to_string(dropped) + " ms de áudio descartados para manter o atraso";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find("descartados", text.find("descartados") + 1), std::string::npos) << text;
}

}  // namespace
