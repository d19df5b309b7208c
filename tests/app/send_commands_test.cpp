// The send link's switch as the window drives it: what a press of
// "Conectar IP" refuses, saves and starts, and what "Parar" resets.
#include "app/link_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/wave_in.h"
#include "base/clock.h"
#include "base/text.h"
#include "support/event_counter.h"
#include "support/link_state_print.h"
#include "support/test_folder.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"
#include "ui/view_logic.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::StartOutcome;

// Nothing listens here: native starts in this file fail and retry.
constexpr const char* kNoServer = "127.0.0.61";

struct AacStart {
  std::string input;
  std::string sendID;
  int64_t bitrate = 0;
  int64_t latencyMS = 0;
};

class SendCommandsTest : public fixture::FolderTest<> {
 protected:
  void SetUp() override {
    aacStarts_.clear();
    FolderTest::SetUp();
    if (HasFatalFailure()) return;

    // What an operator saved earlier: the AAC codec (so a start hands over
    // to the starter below instead of the native sender), 128 kbit/s, 500 ms.
    config_ = std::make_unique<core::GlobalConfig>(dir_ / "config.ini");
    core::config c;
    c.Codec = "aac";
    c.Bitrate = 128;
    c.LatencyMS = 500;
    c.Input = "Anterior [entrada 1]";
    c.id(core::LinkId::send) = "antigo";
    config_->store(c);

    transport::AudioServerSettings settings = transport::AudioServerSettings::fromBuild();
    settings.host = kNoServer;
    server_ = std::make_unique<transport::AudioServer>(settings);
    control_ = std::make_unique<send::SendControl>(native_, *server_, *waveIn_, meters_, poster_, dir_);
    control_->setAacStarter([this](const send::SendRequest& r) {
      aacStarts_.push_back({r.input, r.sendID.text(), r.bitrate.kbps(), r.latency.ms()});
    });
  }

  void TearDown() override {
    control_.reset();
    FolderTest::TearDown();
  }

  app::SendWindowValues values(std::string sendID, std::string recvID = "", std::string recvID2 = "") {
    app::SendWindowValues v;
    v.input = "Microfone [entrada 1]";
    v.inputsReady = true;
    v.inputNames = {"Padrão do sistema", "Microfone [entrada 1]"};
    v.window.input = v.input;
    v.window.inputsReady = true;
    v.window.sendID = std::move(sendID);
    v.window.recvID[0] = std::move(recvID);
    v.window.recvID[1] = std::move(recvID2);
    return v;
  }

  fs::path logFile() const { return dir_ / "divadir.log"; }
  // The send status text as the window shows it.
  std::string statusText() const {
    return ui::sendStatusText(control_->state.load(), control_->activeCodec, control_->activeBitrate);
  }

  transport::NativeAudio native_{transport::nativeLibraryFiles({})};
  std::unique_ptr<audio::WaveInDriver> waveIn_ = audio::systemWaveIn();
  std::unique_ptr<transport::AudioServer> server_;
  audio::Meters meters_;
  fixture::EventCounter poster_;
  std::unique_ptr<core::GlobalConfig> config_;
  std::vector<AacStart> aacStarts_;
  std::unique_ptr<send::SendControl> control_;  // last: goes first
};

struct StartCase {
  const char* name;
  std::optional<std::string> input;  // selected text of the input list
  bool inputsReady;
  std::vector<std::string> inputNames;
  std::string sendID;
  std::string recvID;
  std::string recvID2;
  StartOutcome outcome;
  std::string message;
};

TEST_F(SendCommandsTest, StartChecksTheWindowValuesInOrder) {
  const std::vector<std::string> names = {"Padrão do sistema", "Microfone [entrada 1]"};
  const std::string mic = "Microfone [entrada 1]";
  const std::string wait = app::kWaitInputsText;
  const std::string distinct = app::kDistinctIDsText;
  const StartCase cases[] = {
      {"no send ID", mic, true, names, "", "", "", StartOutcome::openSettings, ""},
      {"send ID of blanks", mic, true, names, "  \t ", "", "", StartOutcome::openSettings, ""},
      {"no send ID beats missing inputs", std::nullopt, false, {}, "", "", "", StartOutcome::openSettings, ""},
      {"no input selected", std::nullopt, true, names, "estudio", "", "", StartOutcome::message, wait},
      {"input text empty", "", true, names, "estudio", "", "", StartOutcome::message, wait},
      {"list still loading", "Carregando entradas de áudio...", false, {}, "estudio", "", "",
       StartOutcome::message, wait},
      {"scanned but not ready", mic, false, names, "estudio", "", "", StartOutcome::message, wait},
      {"no inputs found", "Nenhuma entrada encontrada", true, {}, "estudio", "", "", StartOutcome::message,
       wait},
      {"input check comes before the ID check", std::nullopt, true, names, "estudio", "estudio", "",
       StartOutcome::message, wait},
      {"send equals receive 1", mic, true, names, "estudio", "estudio", "", StartOutcome::message, distinct},
      {"send equals receive 1 after trimming", mic, true, names, " estudio ", "estudio\t", "",
       StartOutcome::message, distinct},
      {"send equals receive 2", mic, true, names, "estudio", "retorno", "estudio", StartOutcome::message,
       distinct},
      {"receive 1 empty, send equals receive 2", mic, true, names, "estudio", "", " estudio",
       StartOutcome::message, distinct},
      {"IDs differ only in case", mic, true, names, "Estudio", "estudio", "ESTUDIO", StartOutcome::started,
       ""},
      {"both receive IDs empty", mic, true, names, "estudio", "", "", StartOutcome::started, ""},
      {"all three distinct", mic, true, names, " estudio ", "retorno", "retorno2", StartOutcome::started, ""},
  };

  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string savedBefore = fixture::readFile(config_->file());
    const int refreshesBefore = poster_.linkChanges.load();

    app::SendWindowValues v = values(c.sendID, c.recvID, c.recvID2);
    v.input = c.input;
    v.inputsReady = c.inputsReady;
    v.inputNames = c.inputNames;
    v.window.input = c.input;
    v.window.inputsReady = c.inputsReady;

    const app::StartResult r = app::startSendFromUI(*control_, v, *config_);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);

    if (c.outcome != StartOutcome::started) {
      // A refused start changes nothing: no save, no flag, no task, no post.
      EXPECT_EQ(fixture::readFile(config_->file()), savedBefore);
      EXPECT_EQ(control_->active.load(), 0);
      EXPECT_EQ(control_->state.load(), core::LinkState::stopped);
      EXPECT_TRUE(aacStarts_.empty());
      EXPECT_EQ(poster_.linkChanges.load(), refreshesBefore);
      continue;
    }

    const std::string trimmed = base::trimSpace(c.sendID);
    const core::config saved = core::readConfigFile(config_->file());
    EXPECT_EQ(saved.id(core::LinkId::send), trimmed);
    EXPECT_EQ(saved.id(core::LinkId::receive1), base::trimSpace(c.recvID));
    EXPECT_EQ(saved.id(core::LinkId::receive2), base::trimSpace(c.recvID2));
    EXPECT_EQ(saved.Input, *c.input);
    EXPECT_EQ(control_->active.load(), 1);
    EXPECT_GT(poster_.linkChanges.load(), refreshesBefore);  // the buttons follow the flag
    EXPECT_EQ(control_->activeSendID, trimmed);
    EXPECT_EQ(control_->activeCodec, "aac");
    EXPECT_EQ(control_->activeBitrate, 128);
    ASSERT_EQ(aacStarts_.size(), 1u);
    EXPECT_EQ(aacStarts_[0].input, *c.input);
    EXPECT_EQ(aacStarts_[0].sendID, trimmed);
    EXPECT_EQ(aacStarts_[0].bitrate, 128);
    EXPECT_EQ(aacStarts_[0].latencyMS, 500);
  }
}

TEST_F(SendCommandsTest, SecondPressOnlySavesTheConfiguration) {
  ASSERT_EQ(app::startSendFromUI(*control_, values("estudio"), *config_).outcome, StartOutcome::started);
  ASSERT_EQ(aacStarts_.size(), 1u);

  const auto second = app::startSendFromUI(*control_, values("estudio", "", "retorno2"), *config_);
  EXPECT_EQ(second.outcome, StartOutcome::alreadyRunning);
  EXPECT_EQ(second.message, "");
  EXPECT_EQ(core::readConfigFile(config_->file()).id(core::LinkId::receive2), "retorno2");
  EXPECT_EQ(config_->get().id(core::LinkId::receive2), "retorno2");
  EXPECT_EQ(aacStarts_.size(), 1u);
  EXPECT_EQ(control_->active.load(), 1);

  // After "Parar" the next press starts again.
  control_->stopSend();
  EXPECT_EQ(app::startSendFromUI(*control_, values("estudio"), *config_).outcome, StartOutcome::started);
  EXPECT_EQ(aacStarts_.size(), 2u);
}

// A native start whose attempts fail (no audio server here; no libraries at
// all where they are not installed): each attempt is logged and shows the
// failed state; "Parar" resets the flag, the state and the meter at once,
// and the task it stops writes none of them again.
TEST_F(SendCommandsTest, StopResetsTheFailingLink) {
  core::config c = config_->get();
  c.Codec = "opus";
  config_->store(c);

  ASSERT_EQ(app::startSendFromUI(*control_, values("estudio"), *config_).outcome, StartOutcome::started);
  EXPECT_EQ(control_->activeCodec, "opus");
  ASSERT_TRUE(fixture::waitUntil([&] { return control_->state.load() == core::LinkState::failed; }, 30s))
      << "state " << control_->state.load();
  EXPECT_EQ(statusText(), ui::kStatusFailed);
  ASSERT_TRUE(fixture::waitUntil(
      [&] { return fixture::countOf(fixture::readFile(logFile()), "Envio Opus nativo: ") >= 1; }, 10s));
  const std::string log = fixture::readFile(logFile());
  EXPECT_NE(log.find("--- sessão ---\nEnvio Opus nativo: "), std::string::npos) << log;
#ifndef _WIN32
  EXPECT_NE(log.find("Envio Opus nativo: falha ao conectar o link de áudio\n"), std::string::npos) << log;
#endif

  // The meter as a running link would have left it.
  meters_[core::LinkId::send].rms.store(600);
  meters_[core::LinkId::send].peak.store(700);
  meters_[core::LinkId::send].updated.store(base::unixMillis());
  const int refreshesBefore = poster_.linkChanges.load();
  control_->stopSend();
  EXPECT_EQ(control_->active.load(), 0);
  EXPECT_EQ(control_->state.load(), core::LinkState::stopped);
  EXPECT_EQ(statusText(), "Parado");
  EXPECT_EQ(meters_[core::LinkId::send].rms.load(), 0);
  EXPECT_EQ(meters_[core::LinkId::send].peak.load(), 0);
  EXPECT_EQ(meters_[core::LinkId::send].updated.load(), 0);
  EXPECT_GT(poster_.linkChanges.load(), refreshesBefore);

  ASSERT_TRUE(control_->waitNativeSendEnded(base::deadlineIn(10s)));
  EXPECT_EQ(control_->state.load(), core::LinkState::stopped);
  EXPECT_EQ(meters_[core::LinkId::send].rms.load(), 0);
  EXPECT_EQ(control_->active.load(), 0);
}


}  // namespace
