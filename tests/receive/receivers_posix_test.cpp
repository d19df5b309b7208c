// The receive links' lifecycle with the real engine: the retrying run
// against an audio server that is not there (127.0.0.82, where nothing
// listens), the stop, and the epoch rule between runs. The window's checks
// before a start are tested with the app's link commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/level_meter.h"
#include "audio/wave_out.h"
#include "platform/fs_tree.h"
#include "receive/receivers.h"
#include "support/event_counter.h"
#include "support/link_state_print.h"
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

constexpr const char* kNoServer = "127.0.0.82";

// Both links with their meters.
class ReceiversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("divadir-receivers-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    useServer(kNoServer);
  }
  void useServer(const std::string& host) {
    receivers_.reset();
    transport::AudioServerSettings settings = transport::AudioServerSettings::fromBuild();
    settings.host = host;
    server_ = std::make_unique<transport::AudioServer>(settings);
    receivers_ = std::make_unique<receive::Receivers>(
        receive::ReceiveParts{native_, *server_, *waveOut_, sessions_, dir_, {}}, meters_, poster_);
  }
  void TearDown() override {
    receivers_.reset();
    EXPECT_EQ(sessions_.active(), 0);
    fs::remove_all(dir_);
  }

  static receive::ReceiveRequest request(const std::string& id) {
    return receive::ReceiveRequest{*core::StreamId::from(id), core::Latency(), {}};
  }

  fs::path dir_;
  transport::NativeAudio native_{transport::nativeLibraryFiles({})};
  std::unique_ptr<transport::AudioServer> server_;
  std::unique_ptr<audio::WaveOutDriver> waveOut_ = audio::systemWaveOut();
  receive::ReceiveSessionCounter sessions_;
  audio::Meters meters_;
  fixture::EventCounter poster_;
  std::unique_ptr<receive::Receivers> receivers_;  // last: its runs go first
};

TEST_F(ReceiversTest, FailingServerRetriesEveryOneAndAHalfSecondsUntilStopped) {
  ASSERT_TRUE(receivers_->start(core::LinkId::receive1, request("retorno")));
  const receive::receiver& link = receivers_->link(core::LinkId::receive1);

  // Two failed attempts: 1 → 3, the retry pause in 3, 1 → 3 again.
  ASSERT_TRUE(fixture::waitUntil([&] { return link.state.load() == core::LinkState::failed; }, 15s));
  const auto failedAt = Clock::now();
  ASSERT_TRUE(fixture::waitUntil([&] { return link.state.load() == core::LinkState::connecting; }, 10s));
  const auto pause = Clock::now() - failedAt;
  EXPECT_GE(pause, fixture::kShortestRetryPause);
  EXPECT_LT(pause, 5s);
  ASSERT_TRUE(fixture::waitUntil([&] { return link.state.load() == core::LinkState::failed; }, 15s));
  EXPECT_TRUE(link.wanted.load()) << "a failing link is still wanted";

  // "Parar" during the pause: stopped at once, the pause ends, no attempt follows.
  receivers_->stop(core::LinkId::receive1);
  EXPECT_EQ(link.state.load(), core::LinkState::stopped);
  EXPECT_TRUE(receivers_->waitTasksEnded(base::deadlineIn(2s)));
  const std::string log = fixture::readFile(dir_ / "divadir.log");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(fixture::readFile(dir_ / "divadir.log"), log) << "nothing more after the stop";
  EXPECT_EQ(link.state.load(), core::LinkState::stopped);

  // One line per failed attempt, each after a session header of its own.
  const std::string line = std::string("Falha na recepção IP: ") + receive::kInputConnectFailedText + "\n";
  EXPECT_EQ(fixture::countOf(log, line), 2u) << log;
  EXPECT_EQ(fixture::countOf(log, "--- sessão ---\n" + line), 2u) << log;
  EXPECT_EQ(sessions_.active(), 0);
}

TEST_F(ReceiversTest, AnOldRunNeverTouchesTheRecordOfTheNewOne) {
  // A relay without a publisher: each attempt waits in state 1 for audio
  // that never comes, so nothing but the hooks below changes the record.
  auto relay = fixture::RelayProcess::start({.address = "127.0.0.83"});
  ASSERT_TRUE(relay) << relay.error().text;
  useServer("127.0.0.83");
  receive::receiver& link = receivers_->link(core::LinkId::receive1);
  ASSERT_TRUE(receivers_->start(core::LinkId::receive1, request("retorno")));
  receive::LiveFlag oldLive;
  {
    std::lock_guard lock(link.sessionMu);
    oldLive = link.session;
  }
  const receive::ReceiveHooks oldHooks = receivers_->hooksFor(core::LinkId::receive1, oldLive, link.epoch.load());

  // "Parar" then "Conectar IP" at once.
  receivers_->stop(core::LinkId::receive1);
  EXPECT_FALSE(oldLive->load());
  ASSERT_TRUE(receivers_->start(core::LinkId::receive1, request("retorno")));
  receive::LiveFlag newLive;
  {
    std::lock_guard lock(link.sessionMu);
    newLive = link.session;
  }
  ASSERT_NE(newLive, oldLive);
  const receive::ReceiveHooks newHooks = receivers_->hooksFor(core::LinkId::receive1, newLive, link.epoch.load());

  // Even with the old flag set again, the epoch keeps the old run out.
  oldLive->store(true);
  const auto pcm = tone::sinePCM(997, -6, 960);
  const std::int64_t bytesBefore = link.receivedBytes.load();
  ASSERT_TRUE(fixture::waitUntil([&] { return link.state.load() == core::LinkState::connecting; }, 5s));
  oldHooks.bytes(1000);
  oldHooks.meter(pcm);
  oldHooks.ready();
  EXPECT_EQ(link.receivedBytes.load(), bytesBefore);
  EXPECT_EQ(link.level.updated.load(), 0);
  EXPECT_EQ(link.state.load(), core::LinkState::connecting);

  // The current run's hooks do act; its clear clears.
  newHooks.bytes(1000);
  newHooks.meter(pcm);
  newHooks.ready();
  EXPECT_EQ(link.state.load(), core::LinkState::connected);
  EXPECT_EQ(link.receivedBytes.load(), bytesBefore + 1000);
  EXPECT_GT(link.level.rms.load(), 0);
  oldHooks.clear();
  EXPECT_GT(link.level.rms.load(), 0) << "the old run's clear does nothing";
  newHooks.clear();
  EXPECT_EQ(link.level.rms.load(), 0);
  EXPECT_EQ(link.level.updated.load(), 0);

  // Stopping keeps the byte count: it only ever grows.
  receivers_->stop(core::LinkId::receive1);
  EXPECT_EQ(link.receivedBytes.load(), bytesBefore + 1000);
  newHooks.bytes(5);
  EXPECT_EQ(link.receivedBytes.load(), bytesBefore + 1000);
}

}  // namespace
