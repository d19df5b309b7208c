// The receive links' "Conectar IP" as the window drives it: the checks of a
// start (nothing saved, the link untouched when refused), the save before a
// start that goes ahead, and a press on a running link. The runs go to
// 127.0.0.82, where nothing listens.
#include "app/link_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/level_meter.h"
#include "audio/wave_out.h"
#include "core/config.h"
#include "support/event_counter.h"
#include "support/link_state_print.h"
#include "support/test_folder.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNoServer = "127.0.0.82";

// The configuration and the Receivers are built in SetUp, after the base fixture's own, because
// both take dir_. Each test therefore begins with a link that was never started, which the epoch
// checks rely on.
class ReceiveCommandsTest : public fixture::FolderTest<> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function; without this check the
    // lines below would go on with a dir_ that may not be usable.
    if (HasFatalFailure()) return;
    config_ = std::make_unique<core::GlobalConfig>(dir_ / "config.ini");
    transport::AudioServerSettings settings = transport::AudioServerSettings::fromBuild();
    // Replaced before the server is constructed from the settings, so that no start in these tests
    // goes to the host set at build time.
    settings.host = kNoServer;
    server_ = std::make_unique<transport::AudioServer>(settings);
    receivers_ = std::make_unique<receive::Receivers>(
        receive::ReceiveParts{native_, *server_, *waveOut_, sessions_, dir_, {}}, meters_, poster_);
  }
  // The receivers go first, ending their runs; only then does a count of zero show that every
  // session taken was given back. The base teardown comes after that, once no run can still be
  // using dir_.
  void TearDown() override {
    receivers_.reset();
    EXPECT_EQ(sessions_.active(), 0);
    FolderTest::TearDown();
  }

  // Fills in the window as the start reads it. sendID is set twice: once for the comparison with
  // streamID and once in the values to be saved. The ID always lands in recvID[0], the first
  // receive link's field, whichever link the test then starts.
  app::ReceiveWindowValues values(const std::string& id, const std::string& sendID = "", int position = 0,
                                  bool outputsReady = true) {
    app::ReceiveWindowValues v;
    v.streamID = id;
    v.sendID = sendID;
    v.outputPosition = position;
    v.outputsReady = outputsReady;
    v.window.sendID = sendID;
    v.window.recvID[0] = id;
    return v;
  }

  transport::NativeAudio native_{transport::nativeLibraryFiles({})};
  std::unique_ptr<transport::AudioServer> server_;
  std::unique_ptr<audio::WaveOutDriver> waveOut_ = audio::systemWaveOut();
  receive::ReceiveSessionCounter sessions_;
  audio::Meters meters_;
  fixture::EventCounter poster_;
  std::unique_ptr<core::GlobalConfig> config_;
  std::unique_ptr<receive::Receivers> receivers_;  // last: its runs go first
};

// The first case shows that blanks count as no ID, the second that " estudio " is trimmed before
// it is compared with "estudio". In the third, position 2 names a real device, which can't be
// resolved until the outputs are loaded.
TEST_F(ReceiveCommandsTest, StartChecksRefuseWithoutTouchingTheLink) {
  const struct {
    const char* name;
    app::ReceiveWindowValues v;
    app::StartOutcome outcome;
    std::string message;
  } cases[] = {
      {"empty ID opens the settings", values("  \t"), app::StartOutcome::openSettings, ""},
      {"same ID as the send link", values(" estudio ", "estudio"), app::StartOutcome::message,
       app::kDistinctIDsText},
      {"a device while the outputs are loading", values("retorno", "", 2, false),
       app::StartOutcome::message, app::kWaitOutputsText},
  };
  // The cases share one link and one folder, so a start that slipped through in one case would
  // also show in the next ones, as a raised epoch or a leftover config.ini.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = app::startReceiveFromUI(*receivers_, core::LinkId::receive1, c.v, *config_);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
    const receive::receiver& link = receivers_->link(core::LinkId::receive1);
    EXPECT_FALSE(link.wanted.load());
    EXPECT_EQ(link.state.load(), core::LinkState::stopped);
    EXPECT_EQ(link.epoch.load(), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "config.ini")) << "a refused start saves nothing";
  }
  EXPECT_EQ(poster_.linkChanges.load(), 0);
}

TEST_F(ReceiveCommandsTest, StartsThatGoAhead) {
  // Case counts, an empty send ID never matches, and "Padrão do sistema" or
  // no selection need no device list.
  const struct {
    const char* name;
    app::ReceiveWindowValues v;
  } cases[] = {
      {"abc against ABC", values("abc", "ABC")},
      {"no send ID", values("abc", "")},
      {"default output while loading", values("abc", "", 0, false)},
      {"no selection while loading", values("abc", "", -1, false)},
  };
  // Each pass has to stop the link again, or the next start would give alreadyRunning instead of
  // started.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = app::startReceiveFromUI(*receivers_, core::LinkId::receive2, c.v, *config_);
    EXPECT_EQ(r.outcome, app::StartOutcome::started);
    EXPECT_TRUE(receivers_->link(core::LinkId::receive2).wanted.load());
    EXPECT_EQ(receivers_->link(core::LinkId::receive2).activeID, "abc");
    // Link 2 is started but link 1's ID is read: values() puts "abc" in recvID[0], and the whole
    // window is saved, not just the started link's field.
    EXPECT_EQ(core::readConfigFile(dir_ / "config.ini").id(core::LinkId::receive1), "abc");
    receivers_->stop(core::LinkId::receive2);
  }
  // Four cases, each with one start and one stop: 4 x 2 = 8.
  EXPECT_EQ(receivers_->link(core::LinkId::receive2).epoch.load(), 8u) << "every start and every stop bumps the epoch";
  EXPECT_TRUE(receivers_->waitTasksEnded(base::deadlineIn(10s)));
}

// The second press carries different IDs for both links, which separates what is saved from what
// runs: the file takes "outro" for link 2, while link 1 keeps its epoch and goes on with "abc".
TEST_F(ReceiveCommandsTest, StartOnARunningLinkOnlySavesTheConfiguration) {
  ASSERT_EQ(app::startReceiveFromUI(*receivers_, core::LinkId::receive1, values("abc"), *config_).outcome,
            app::StartOutcome::started);
  const std::uint64_t epoch = receivers_->link(core::LinkId::receive1).epoch.load();
  auto again = values("xyz");
  again.window.recvID[1] = "outro";
  EXPECT_EQ(app::startReceiveFromUI(*receivers_, core::LinkId::receive1, again, *config_).outcome,
            app::StartOutcome::alreadyRunning);
  EXPECT_EQ(receivers_->link(core::LinkId::receive1).epoch.load(), epoch);
  EXPECT_EQ(receivers_->link(core::LinkId::receive1).activeID, "abc");
  EXPECT_EQ(core::readConfigFile(dir_ / "config.ini").id(core::LinkId::receive2), "outro");
}

}  // namespace
