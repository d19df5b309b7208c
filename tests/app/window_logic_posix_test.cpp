// The operator window's logic without a window: ui::MainWindowLogic over
// the window program's real engine (app::WindowProgram, app::Engine), with a
// table of controls standing in for the toolkit and a loop that delivers the
// messages the engine posts, as the window's message loop would. What a
// click, a tick, a posted message or a save does is checked here once for
// every shell; the Win32 shell itself is driven under Wine
// (tests/windows/operator_window_win_test.cpp).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/update_source.h"
#include "app/window_program.h"
#include "support/link_state_print.h"
#include "support/pulse_fixture.h"
#include "support/test_folder.h"
#include "ui/controls.h"
#include "ui/main_window.h"
#include "ui/poster.h"
#include "ui/settings_rules.h"
#include "update/notice.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Nothing listens here: links started in this file connect, fail and retry.
constexpr const char* kNoServer = "127.0.0.62";

// The toolkit: every control of both windows as a record.
class TableShell final : public ui::WindowShell {
 public:
  struct Control {
    std::string text;
    audio::ComboList list;
    bool checked = false;
    bool enabled = true;
    int redraws = 0;
  };

  TableShell() {
    for (const ui::ControlSpec& c : ui::mainWindowControls()) controls_[c.id] = Control{c.text};
  }

  bool exists(int id) override { return find(id) != nullptr; }
  std::string text(int id) override { return find(id) ? find(id)->text : std::string(); }
  void setText(int id, std::string_view t) override {
    if (auto* c = find(id)) c->text = t;
  }
  audio::ComboList list(int id) override { return find(id) ? find(id)->list : audio::ComboList(); }
  void setList(int id, const audio::ComboList& l) override {
    if (auto* c = find(id)) c->list = l;
  }
  bool checked(int id) override { return find(id) && find(id)->checked; }
  void setChecked(int id, bool on) override {
    if (auto* c = find(id)) c->checked = on;
  }
  void enable(int id, bool on) override {
    if (auto* c = find(id)) c->enabled = on;
  }
  void redraw(int id) override {
    if (auto* c = find(id)) ++c->redraws;
  }
  void redrawMainWindow() override { ++mainRedraws; }
  void showMainWindow(bool shown) override { mainShown = shown; }
  void enableMainWindow(bool enabled) override { mainEnabled = enabled; }
  void bringMainWindowToFront() override { ++mainToFront; }
  void quit() override { quitPosted = true; }

  bool settingsWindowOpen() override { return settingsOpen; }
  bool createSettingsWindow() override {
    if (refuseSettings) return false;
    settingsOpen = true;
    settingsShown = false;
    for (const ui::ControlSpec& c : ui::settingsWindowControls()) controls_[c.id] = Control{c.text};
    return true;
  }
  void showSettingsWindow() override { settingsShown = true; }
  void bringSettingsWindowToFront() override { ++settingsToFront; }
  void closeSettingsWindow() override {
    settingsOpen = false;
    for (const ui::ControlSpec& c : ui::settingsWindowControls()) controls_.erase(c.id);
    if (logic) logic->settingsDestroyed();  // WM_DESTROY follows DestroyWindow
  }

  void messageBox(std::string_view text, std::string_view caption) override {
    boxes.push_back(std::string(caption) + ": " + std::string(text));
  }
  update::BoxAnswer updateBox(const update::UpdateBox& box) override {
    boxes.push_back(box.caption + ": " + box.text);
    return update::BoxAnswer::cancel;
  }

  bool addTrayIcon() override {
    if (trayRefuses || trayIcon) return false;
    trayIcon = true;
    return true;
  }
  bool removeTrayIcon() override {
    const bool had = trayIcon;
    trayIcon = false;
    return had;
  }

  Control* find(int id) {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
  }
  Control& at(int id) { return *find(id); }

  ui::MainWindowLogic* logic = nullptr;
  std::vector<std::string> boxes;
  bool mainShown = true, mainEnabled = true, quitPosted = false;
  int mainRedraws = 0, mainToFront = 0, settingsToFront = 0;
  bool settingsOpen = false, settingsShown = false, refuseSettings = false;
  bool trayIcon = false, trayRefuses = false;

 private:
  std::map<int, Control> controls_;
};

// The engine's posts, delivered by pump() as the message loop would.
class QueuedPoster final : public ui::Poster {
 public:
  void post(ui::WindowMessage message) override {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(message);
    }
    cv_.notify_all();
  }

  // Delivers what is posted, in order, until `done` holds.
  template <class Done>
  bool pump(ui::MainWindowLogic& logic, Done done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto m = next(until);
      if (!m) return false;
      deliver(logic, *m);
    }
    return true;
  }

  // Delivers everything posted up to and including the next `message`.
  bool pumpUntil(ui::MainWindowLogic& logic, ui::WindowMessage message, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto m = next(until);
      if (!m) return false;
      deliver(logic, *m);
      if (*m == message) return true;
    }
  }

  static void deliver(ui::MainWindowLogic& logic, ui::WindowMessage m) {
    switch (m) {
      case ui::WindowMessage::refresh: return logic.refresh();
      case ui::WindowMessage::inputsScanned: return logic.inputsScanned();
      case ui::WindowMessage::outputsScanned: return logic.outputsScanned();
      case ui::WindowMessage::updateNotice: return logic.updateNotice();
      case ui::WindowMessage::close: return;
    }
  }

 private:
  std::optional<ui::WindowMessage> next(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [&] { return !queue_.empty(); })) return std::nullopt;
    const ui::WindowMessage m = queue_.front();
    queue_.pop_front();
    return m;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ui::WindowMessage> queue_;
};

class WindowLogicTest : public fixture::FolderTest<> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    if (HasFatalFailure()) return;
    // The log-on entry goes where the test can see it.
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }

  void TearDown() override {
    program_.reset();
    logic_.reset();
    updater_.reset();
    engine_.reset();
    ::unsetenv("XDG_CONFIG_HOME");
    FolderTest::TearDown();
  }

  // The window as the program starts it, with `saved` as config.ini.
  void startWindow(const core::config& saved) {
    core::writeConfigFile(dir_ / "config.ini", saved);
    config_ = std::make_unique<core::GlobalConfig>(dir_ / "config.ini");
    app::EngineOptions options;
    options.runtimeDir = dir_;
    options.logDir = dir_;
    options.server.host = kNoServer;
    engine_ = std::make_unique<app::Engine>(options, poster_);
    update::UpdaterOptions u;
    u.updatesDir = dir_ / "updates";
    updater_ = std::make_unique<update::Updater>(engine_->updateNotices(), u);
    program_ = std::make_unique<app::WindowProgram>(*engine_, *updater_, *config_);
    logic_ = std::make_unique<ui::MainWindowLogic>(shell_, *program_, *config_);
    shell_.logic = logic_.get();
    logic_->start();
  }

  // Both device scans, applied as their messages arrive.
  void scanDevices() {
    program_->scanInputs(config_->get().Codec);
    program_->scanOutputs();
    ASSERT_TRUE(poster_.pump(*logic_, [&] { return logic_->inputsReady() && logic_->outputsReady(); }));
  }

  bool enabled(int id) { return shell_.at(id).enabled; }
  core::config saved() { return core::readConfigFile(dir_ / "config.ini"); }

  TableShell shell_;
  QueuedPoster poster_;
  std::unique_ptr<core::GlobalConfig> config_;
  std::unique_ptr<app::Engine> engine_;
  std::unique_ptr<update::Updater> updater_;
  std::unique_ptr<app::WindowProgram> program_;
  std::unique_ptr<ui::MainWindowLogic> logic_;
};

core::config opusConfig() {
  core::config c;
  c.Codec = "opus";
  c.Bitrate = 128;
  c.LatencyMS = 300;
  c.Input = "Padrão do sistema";
  c.id(core::LinkId::send) = "ida";
  c.id(core::LinkId::receive1) = "volta";
  c.output(core::LinkId::receive2) = "Saída antiga";
  return c;
}

TEST_F(WindowLogicTest, StartUpFillsTheFieldsAndListsAndHoldsTheButtons) {
  startWindow(opusConfig());
  EXPECT_EQ(shell_.text(ui::kSendIDFieldID), "ida");
  EXPECT_EQ(shell_.text(ui::kRecv1IDFieldID), "volta");
  EXPECT_EQ(shell_.text(ui::kRecv2IDFieldID), "");
  EXPECT_EQ(shell_.list(ui::kInputListID).items, std::vector<std::string>{"Carregando entradas de áudio..."});
  EXPECT_EQ(shell_.list(ui::kOutput2ListID).selected, 1);

  // Before the scans: no send; a receive link only on "Padrão do sistema".
  EXPECT_FALSE(enabled(ui::kSendConnectID));
  EXPECT_FALSE(enabled(ui::kSendStopID));
  EXPECT_TRUE(enabled(ui::kRecv1ConnectID));
  EXPECT_FALSE(enabled(ui::kRecv2ConnectID));
  EXPECT_GE(shell_.at(ui::kSendConnectID).redraws, 1);

  scanDevices();
  EXPECT_TRUE(logic_->inputsReady());
  EXPECT_EQ(shell_.list(ui::kInputListID).selectedText(), "Padrão do sistema");
  EXPECT_TRUE(enabled(ui::kSendConnectID));
  EXPECT_TRUE(enabled(ui::kRecv2ConnectID));
  // The saved output is not in the system now: it stays the choice, marked missing.
  EXPECT_EQ(shell_.list(ui::kOutput2ListID).selectedText(), "Saída antiga (ausente)");
}

TEST_F(WindowLogicTest, CommandTable) {
  startWindow(opusConfig());
  scanDevices();
  const auto before = fs::last_write_time(dir_ / "config.ini");

  // An identifier not in the table, and notifications other than a
  // selection change, do nothing at all.
  logic_->command(4242, ui::Notification::clicked);
  logic_->command(ui::kSendConnectID, ui::Notification::other);
  logic_->command(ui::kInputListID, ui::Notification::other);  // the list got the focus
  EXPECT_TRUE(shell_.boxes.empty());
  EXPECT_FALSE(program_->readLinks()[core::LinkId::send].active);
  EXPECT_EQ(fs::last_write_time(dir_ / "config.ini"), before);

  // Picking another item saves at once.
  audio::ComboList outputs = shell_.list(ui::kOutput1ListID);
  ASSERT_GE(outputs.items.size(), 2u) << "the test's PulseAudio has no outputs";
  outputs.selected = 1;
  shell_.setList(ui::kOutput1ListID, outputs);
  logic_->command(ui::kOutput1ListID, ui::Notification::selectionChanged);
  EXPECT_EQ(saved().output(core::LinkId::receive1), outputs.items[1]);

  // Connect and stop of the send link, as its two buttons.
  logic_->command(ui::kSendConnectID, ui::Notification::clicked);
  EXPECT_TRUE(program_->readLinks()[core::LinkId::send].active);
  EXPECT_FALSE(enabled(ui::kSendConnectID));
  EXPECT_TRUE(enabled(ui::kSendStopID));
  logic_->command(ui::kSendStopID, ui::Notification::clicked);
  ASSERT_TRUE(poster_.pumpUntil(*logic_, ui::WindowMessage::refresh));
  EXPECT_FALSE(program_->readLinks()[core::LinkId::send].active);
  EXPECT_TRUE(enabled(ui::kSendConnectID));

  // A receive link without an ID opens the settings window instead.
  logic_->command(ui::kRecv2ConnectID, ui::Notification::clicked);
  EXPECT_TRUE(shell_.settingsOpen);
  EXPECT_FALSE(shell_.mainEnabled);
  EXPECT_FALSE(program_->readLinks()[core::LinkId::receive2].active);
}

TEST_F(WindowLogicTest, ARefusedStartShowsItsMessage) {
  core::config c = opusConfig();
  c.id(core::LinkId::receive2) = "ida";  // equal to the send ID
  startWindow(c);
  scanDevices();
  logic_->command(ui::kSendConnectID, ui::Notification::clicked);
  ASSERT_EQ(shell_.boxes.size(), 1u);
  EXPECT_EQ(shell_.boxes[0], "DI Vadir Sonvale: Use IDs diferentes para envio e retorno.");
  EXPECT_FALSE(program_->readLinks()[core::LinkId::send].active);
}

// A passphrase written by hand outside SRT's 10 to 79 bytes would leave the
// links unencrypted: "Conectar IP" answers with the message and starts
// nothing, on the send and the receive links alike.
TEST_F(WindowLogicTest, AnInvalidPassphraseRefusesEveryStart) {
  core::config c = opusConfig();
  c.Passphrase = "curta";
  startWindow(c);
  scanDevices();
  logic_->command(ui::kSendConnectID, ui::Notification::clicked);
  logic_->command(ui::kRecv1ConnectID, ui::Notification::clicked);
  ASSERT_EQ(shell_.boxes.size(), 2u);
  for (const auto& box : shell_.boxes) EXPECT_EQ(box, std::string("DI Vadir Sonvale: ") + core::kInvalidPassphraseText);
  EXPECT_FALSE(program_->readLinks()[core::LinkId::send].active);
  EXPECT_FALSE(program_->readLinks()[core::LinkId::receive1].active);
}

TEST_F(WindowLogicTest, SettingsOpenWithTheSavedValues) {
  core::config c = opusConfig();
  c.Bitrate = 100;  // not one of the six: shown as 96
  c.LatencyMS = 0;  // out of range: shown as 300
  c.AutoStart = {true, true, true};
  c.StartWindows = true;
  startWindow(c);
  shell_.setText(ui::kSendIDFieldID, "  ida ");  // the field as it stands, untrimmed

  logic_->command(ui::kSettingsButtonID, ui::Notification::clicked);
  ASSERT_TRUE(shell_.settingsOpen);
  EXPECT_TRUE(shell_.settingsShown);
  EXPECT_FALSE(shell_.mainEnabled);
  EXPECT_EQ(shell_.text(ui::kSettingsSendIDID), "  ida ");
  EXPECT_EQ(shell_.text(ui::kSettingsRecv1IDID), "volta");
  EXPECT_EQ(shell_.list(ui::kCodecListID).selected, 1);
  EXPECT_EQ(shell_.list(ui::kCodecListID).items, (std::vector<std::string>{"AAC", "Opus nativo"}));
  EXPECT_EQ(shell_.list(ui::kBitrateListID).selectedText(), "96 kb/s");
  EXPECT_EQ(shell_.text(ui::kLatencyFieldID), "300");
  EXPECT_TRUE(shell_.checked(ui::kStartWindowsBoxID));
  EXPECT_TRUE(shell_.checked(ui::kConnectAllBoxID));

  // A second request only brings the open window to the front.
  const int toFront = shell_.settingsToFront;
  logic_->openSettings();
  EXPECT_EQ(shell_.settingsToFront, toFront + 1);
  EXPECT_FALSE(shell_.mainEnabled);

  // Escape (IDCANCEL): closed, nothing saved, the main window back.
  const auto before = fs::last_write_time(dir_ / "config.ini");
  shell_.setText(ui::kSettingsSendIDID, "outro");
  EXPECT_TRUE(logic_->settingsCommand(ui::kDialogCancel, ui::Notification::clicked));
  EXPECT_FALSE(shell_.settingsOpen);
  EXPECT_TRUE(shell_.mainEnabled);
  EXPECT_EQ(shell_.text(ui::kSendIDFieldID), "  ida ");
  EXPECT_EQ(fs::last_write_time(dir_ / "config.ini"), before);

  // Other commands go to the default procedure.
  logic_->openSettings();
  EXPECT_FALSE(logic_->settingsCommand(ui::kSettingsSendIDID, ui::Notification::other));  // the text changed
}

TEST_F(WindowLogicTest, SettingsOpenFailureSaysSo) {
  startWindow(opusConfig());
  shell_.refuseSettings = true;
  logic_->openSettings();
  ASSERT_EQ(shell_.boxes.size(), 1u);
  EXPECT_EQ(shell_.boxes[0], "DI Vadir Sonvale: Não foi possível abrir as configurações.");
  EXPECT_TRUE(shell_.mainEnabled);
}

TEST_F(WindowLogicTest, SettingsValidationTable) {
  startWindow(opusConfig());
  const std::string ok100(100, 'a');
  const std::string streamIDs = "DI Vadir Sonvale: Use até 100 letras, números, ponto, hífen ou _ nos Stream IDs.";
  const std::string distinct = "DI Vadir Sonvale: Use IDs diferentes para o envio e as recepções.";
  const std::string latency = "DI Vadir Sonvale: Digite uma latência de 1 a 10000 ms.";
  struct Case {
    std::string send, recv1, recv2, latency;
    std::string box;  // empty: saved
  } cases[] = {
      {ok100, "", "", "300", ""},
      {ok100 + "a", "", "", "300", streamIDs},
      {"a b", "", "", "300", streamIDs},
      {"", "x", "ção", "300", streamIDs},
      {"x", "x", "", "300", distinct},
      {"x", "", "x", "300", distinct},
      {"", "x", "x", "300", ""},
      {"X", "x", "", "300", ""},
      {"x", "y", "", "0", latency},
      {"x", "y", "", "10001", latency},
      {"x", "y", "", "", latency},
      {"x", "y", "", "12a", latency},
      {"  x ", "y", "", " 42 ", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.send + "|" + k.recv1 + "|" + k.recv2 + "|" + k.latency);
    shell_.boxes.clear();
    logic_->openSettings();
    shell_.setText(ui::kSettingsSendIDID, k.send);
    shell_.setText(ui::kSettingsRecv1IDID, k.recv1);
    shell_.setText(ui::kSettingsRecv2IDID, k.recv2);
    shell_.setText(ui::kLatencyFieldID, k.latency);
    // Enter in a field (IDOK) saves as the button does.
    logic_->settingsCommand(ui::kDialogOK, ui::Notification::clicked);
    if (k.box.empty()) {
      EXPECT_TRUE(shell_.boxes.empty()) << shell_.boxes.front();
      EXPECT_FALSE(shell_.settingsOpen);
    } else {
      ASSERT_EQ(shell_.boxes.size(), 1u);
      EXPECT_EQ(shell_.boxes[0], k.box);
      EXPECT_TRUE(shell_.settingsOpen);
      logic_->settingsCommand(ui::kCancelButtonID, ui::Notification::clicked);
    }
  }
  // The last case saved the trimmed IDs and latency 42.
  EXPECT_EQ(shell_.text(ui::kSendIDFieldID), "x");
  EXPECT_EQ(saved().id(core::LinkId::send), "x");
  EXPECT_EQ(saved().id(core::LinkId::receive1), "y");
  EXPECT_EQ(saved().LatencyMS, 42);
}

TEST_F(WindowLogicTest, ConnectAllBoxFollowsTheLinkBoxes) {
  startWindow(opusConfig());
  logic_->openSettings();
  const auto boxes = [&] {
    return ui::StartupChecks{shell_.checked(ui::kConnectAllBoxID), shell_.checked(ui::kAutoSendBoxID),
                             shell_.checked(ui::kAutoRecv1BoxID), shell_.checked(ui::kAutoRecv2BoxID)};
  };
  // A click has already toggled the box (automatic check boxes) when the
  // command arrives.
  shell_.setChecked(ui::kConnectAllBoxID, true);
  logic_->settingsCommand(ui::kConnectAllBoxID, ui::Notification::clicked);
  EXPECT_EQ(boxes(), (ui::StartupChecks{true, true, true, true}));
  shell_.setChecked(ui::kAutoRecv2BoxID, false);
  logic_->settingsCommand(ui::kAutoRecv2BoxID, ui::Notification::clicked);
  EXPECT_EQ(boxes(), (ui::StartupChecks{false, true, true, false}));
  shell_.setChecked(ui::kAutoRecv2BoxID, true);
  logic_->settingsCommand(ui::kAutoRecv2BoxID, ui::Notification::clicked);
  EXPECT_EQ(boxes(), (ui::StartupChecks{true, true, true, true}));
  shell_.setChecked(ui::kConnectAllBoxID, false);
  logic_->settingsCommand(ui::kConnectAllBoxID, ui::Notification::clicked);
  EXPECT_EQ(boxes(), (ui::StartupChecks{false, false, false, false}));

  shell_.setChecked(ui::kAutoRecv1BoxID, true);
  logic_->settingsCommand(ui::kSaveButtonID, ui::Notification::clicked);
  const core::config c = saved();
  EXPECT_TRUE(c.AutoConnect);
  EXPECT_FALSE(c.autoStart(core::LinkId::send));
  EXPECT_TRUE(c.autoStart(core::LinkId::receive1));
  EXPECT_FALSE(c.autoStart(core::LinkId::receive2));
}

TEST_F(WindowLogicTest, ACodecChangeScansTheInputsAgain) {
  core::config c = opusConfig();
  c.Codec = "aac";
  startWindow(c);
  scanDevices();
  ASSERT_TRUE(logic_->inputsReady());

  // Saving with the same codec starts no scan.
  logic_->openSettings();
  logic_->settingsCommand(ui::kSaveButtonID, ui::Notification::clicked);
  EXPECT_TRUE(logic_->inputsReady());

  logic_->openSettings();
  audio::ComboList codec = shell_.list(ui::kCodecListID);
  codec.selected = 1;  // "Opus nativo"
  shell_.setList(ui::kCodecListID, codec);
  logic_->settingsCommand(ui::kSaveButtonID, ui::Notification::clicked);
  EXPECT_EQ(saved().Codec, "opus");
  EXPECT_FALSE(logic_->inputsReady());
  ASSERT_TRUE(poster_.pumpUntil(*logic_, ui::WindowMessage::inputsScanned));
  EXPECT_TRUE(logic_->inputsReady());
  // The native list: the system default first.
  EXPECT_EQ(shell_.list(ui::kInputListID).items.front(), "Padrão do sistema");
}

TEST_F(WindowLogicTest, SavingWritesOrRemovesTheLogOnEntry) {
  startWindow(opusConfig());
  const fs::path entry = dir_ / "autostart" / "sonvale-divadir.desktop";
  logic_->openSettings();
  shell_.setChecked(ui::kStartWindowsBoxID, true);
  logic_->settingsCommand(ui::kSaveButtonID, ui::Notification::clicked);
  const std::string text = fixture::readFile(entry);
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("\nExec=\"" + exe + "\" --startup\n"), std::string::npos) << text;
  EXPECT_TRUE(saved().StartWindows);

  logic_->openSettings();
  shell_.setChecked(ui::kStartWindowsBoxID, false);
  logic_->settingsCommand(ui::kSaveButtonID, ui::Notification::clicked);
  EXPECT_FALSE(fs::exists(entry));
  // Removing an entry that is not there is no failure.
  logic_->openSettings();
  logic_->settingsCommand(ui::kSaveButtonID, ui::Notification::clicked);
  EXPECT_TRUE(shell_.boxes.empty());
  EXPECT_FALSE(shell_.settingsOpen);
}

TEST_F(WindowLogicTest, ALogOnEntryThatCannotBeWrittenSavesNothing) {
  startWindow(opusConfig());
  // A file where the autostart folder should be.
  std::ofstream(dir_ / "autostart") << "x";
  logic_->openSettings();
  shell_.setText(ui::kSettingsSendIDID, "novo");
  shell_.setChecked(ui::kStartWindowsBoxID, true);
  logic_->settingsCommand(ui::kSaveButtonID, ui::Notification::clicked);
  ASSERT_EQ(shell_.boxes.size(), 1u);
  EXPECT_EQ(shell_.boxes[0].rfind("DI Vadir Sonvale: Não foi possível configurar a inicialização com o sistema (", 0),
            0u)
      << shell_.boxes[0];
  EXPECT_TRUE(shell_.settingsOpen);
  EXPECT_EQ(shell_.text(ui::kSendIDFieldID), "ida");
  EXPECT_EQ(saved().id(core::LinkId::send), "ida");
}

TEST_F(WindowLogicTest, AutoConnectFiresOnceAfterBothScans) {
  core::config c = opusConfig();
  c.AutoStart = {true, true, true};
  c.AutoConnect = true;  // receive link 2 has no ID
  startWindow(c);
  EXPECT_TRUE(logic_->autoConnectPending());
  logic_->timer();
  EXPECT_FALSE(program_->readLinks()[core::LinkId::send].active) << "fired before the scans";

  program_->scanInputs("opus");
  ASSERT_TRUE(poster_.pumpUntil(*logic_, ui::WindowMessage::inputsScanned));
  logic_->timer();
  EXPECT_FALSE(program_->readLinks()[core::LinkId::send].active) << "fired before the output scan";

  program_->scanOutputs();
  ASSERT_TRUE(poster_.pumpUntil(*logic_, ui::WindowMessage::outputsScanned));
  logic_->timer();
  EXPECT_FALSE(logic_->autoConnectPending());
  EXPECT_TRUE(program_->readLinks()[core::LinkId::send].active);
  EXPECT_TRUE(program_->readLinks()[core::LinkId::receive1].active);
  EXPECT_FALSE(program_->readLinks()[core::LinkId::receive2].active);
  EXPECT_TRUE(shell_.boxes.empty());
  EXPECT_FALSE(shell_.settingsOpen);

  // Never twice: stopped by the operator, they stay stopped.
  logic_->command(ui::kSendStopID, ui::Notification::clicked);
  logic_->command(ui::kRecv1StopID, ui::Notification::clicked);
  for (int i = 0; i < 5; ++i) logic_->timer();
  EXPECT_FALSE(program_->readLinks()[core::LinkId::send].active);
  EXPECT_FALSE(program_->readLinks()[core::LinkId::receive1].active);
}

TEST_F(WindowLogicTest, TimerRepaintsMetersAndPanelOnlyOnChange) {
  startWindow(opusConfig());
  logic_->timer();
  const int send = shell_.at(ui::kSendMeterID).redraws;
  logic_->timer();
  logic_->timer();
  // Nothing moved: no meter repaints.
  EXPECT_EQ(shell_.at(ui::kSendMeterID).redraws, send);
  EXPECT_EQ(shell_.at(ui::kRecv1MeterID).redraws, 0);

  // A level change alone repaints that meter (state 2 is not needed to repaint).
  engine_->meters()[core::LinkId::receive1].rms.store(500);
  logic_->timer();
  EXPECT_EQ(shell_.at(ui::kRecv1MeterID).redraws, 1);
  EXPECT_EQ(logic_->meterNow(core::LinkId::receive1).rms, 500);
  // The panel shows the configured codec and bit rate while nothing is sent.
  EXPECT_EQ(logic_->lcdView().codec, "opus");
  EXPECT_EQ(logic_->lcdView().bitrate, 128);
}

TEST_F(WindowLogicTest, TrayStates) {
  startWindow(opusConfig());
  logic_->command(ui::kTrayButtonID, ui::Notification::clicked);
  EXPECT_TRUE(logic_->inTray());
  EXPECT_TRUE(shell_.trayIcon);
  EXPECT_FALSE(shell_.mainShown);

  // Other pointer events on the icon do nothing (which of its toolkit's
  // events are which is each shell's: the Win32 one is driven under Wine).
  logic_->trayCallback(ui::TrayEvent::other);
  EXPECT_TRUE(logic_->inTray());
  logic_->trayCallback(ui::TrayEvent::buttonReleased);
  EXPECT_FALSE(logic_->inTray());
  EXPECT_FALSE(shell_.trayIcon);
  EXPECT_TRUE(shell_.mainShown);
  logic_->trayCallback(ui::TrayEvent::buttonReleased);  // the second release of a double click
  EXPECT_TRUE(shell_.mainShown);

  // The taskbar recreated: the icon comes back...
  logic_->command(ui::kTrayButtonID, ui::Notification::clicked);
  shell_.trayIcon = false;  // the old shell took its icons with it
  logic_->taskbarCreated();
  EXPECT_TRUE(shell_.trayIcon);
  EXPECT_FALSE(shell_.mainShown);
  // ...or, when it cannot, the window does.
  shell_.trayRefuses = true;
  logic_->taskbarCreated();
  EXPECT_FALSE(logic_->inTray());
  EXPECT_TRUE(shell_.mainShown);

  // The icon cannot be added at all: a message, the window stays.
  logic_->command(ui::kTrayButtonID, ui::Notification::clicked);
  ASSERT_EQ(shell_.boxes.size(), 1u);
  EXPECT_EQ(shell_.boxes[0], "DI Vadir Sonvale: O painel da área de trabalho não conseguiu adicionar o ícone.");
  EXPECT_TRUE(shell_.mainShown);

  // Destroyed while in the tray: no icon left behind.
  shell_.trayRefuses = false;
  logic_->command(ui::kTrayButtonID, ui::Notification::clicked);
  ASSERT_TRUE(shell_.trayIcon);
  logic_->destroyed();
  EXPECT_FALSE(shell_.trayIcon);
  EXPECT_TRUE(shell_.quitPosted);
}

TEST_F(WindowLogicTest, CloseSavesThenStopsEveryLink) {
  startWindow(opusConfig());
  scanDevices();
  logic_->command(ui::kSendConnectID, ui::Notification::clicked);
  ASSERT_TRUE(program_->readLinks()[core::LinkId::send].active);
  audio::ComboList inputs = shell_.list(ui::kInputListID);
  inputs.selected = static_cast<int>(inputs.items.size()) - 1;
  shell_.setList(ui::kInputListID, inputs);
  logic_->close();
  EXPECT_EQ(saved().Input, inputs.items.back());
  EXPECT_FALSE(program_->readLinks()[core::LinkId::send].active);
  EXPECT_EQ(program_->readLinks()[core::LinkId::send].state, core::LinkState::stopped);
}

// A saved output that is not there when the window starts (unplugged, or
// late) stays the choice: listed as missing, saved as it was, and a link
// started on it waits for it instead of playing elsewhere. When it appears,
// a later rescan lists it plainly.
TEST_F(WindowLogicTest, AnAbsentSavedOutputStaysTheChoiceUntilItAppears) {
  const std::string late = "janela_saida_tardia";
  core::config c = opusConfig();
  c.output(core::LinkId::receive1) = late;
  c.id(core::LinkId::receive2) = "volta2";
  startWindow(c);
  scanDevices();
  EXPECT_EQ(shell_.list(ui::kOutput1ListID).selectedText(), late + " (ausente)");
  EXPECT_EQ(shell_.list(ui::kOutput2ListID).selectedText(), "Saída antiga (ausente)");

  logic_->command(ui::kRecv1ConnectID, ui::Notification::clicked);
  EXPECT_TRUE(shell_.boxes.empty()) << shell_.boxes.front();
  const std::string missing = "Falha na recepção IP: saída de áudio não encontrada: " + late;
  EXPECT_TRUE(fixture::waitUntil(
      [&] { return fixture::readFile(dir_ / "divadir.log").find(missing) != std::string::npos; }, 20s))
      << fixture::readFile(dir_ / "divadir.log");
  logic_->command(ui::kRecv1StopID, ui::Notification::clicked);

  auto module = pulse::loadSink(late);
  ASSERT_TRUE(module) << module.error().text;
  for (int i = 0; i < ui::kOutputRescanTicks; ++i) logic_->timer();
  const bool rescanned = poster_.pumpUntil(*logic_, ui::WindowMessage::outputsScanned);
  (void)pulse::unloadModule(*module);
  ASSERT_TRUE(rescanned) << "no rescan";
  EXPECT_EQ(shell_.list(ui::kOutput1ListID).selectedText(), late);

  logic_->close();
  EXPECT_EQ(saved().output(core::LinkId::receive1), late);
  EXPECT_EQ(saved().output(core::LinkId::receive2), "Saída antiga");
}

// No sound server at all (a log-on start before it is up): both lists say
// so, and the saved choices are kept.
TEST_F(WindowLogicTest, WithoutASoundServerTheListsSaySoAndKeepTheChoices) {
  const char* was = std::getenv("PULSE_SERVER");
  const std::string previous = was ? was : "";
  ::setenv("PULSE_SERVER", (dir_ / "sem-servidor").c_str(), 1);
  core::config c = opusConfig();
  c.output(core::LinkId::receive1) = "janela_saida_um";
  startWindow(c);
  scanDevices();
  const audio::ComboList one = shell_.list(ui::kOutput1ListID);
  const audio::ComboList two = shell_.list(ui::kOutput2ListID);
  logic_->close();
  if (was) {
    ::setenv("PULSE_SERVER", previous.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  EXPECT_EQ(one.items, (std::vector<std::string>{"Padrão do sistema (sem servidor de som)",
                                                 "janela_saida_um (sem servidor de som)"}));
  EXPECT_EQ(one.selected, 1);
  EXPECT_EQ(two.selectedText(), "Saída antiga (sem servidor de som)");
  EXPECT_EQ(saved().output(core::LinkId::receive1), "janela_saida_um");
  EXPECT_EQ(saved().output(core::LinkId::receive2), "Saída antiga");
}

TEST_F(WindowLogicTest, WheelCountsWholeNotches) {
  startWindow(opusConfig());
  // Partial deltas of a fine wheel add up to a notch.
  EXPECT_EQ(logic_->wheelOverOpenList(ui::kInputListID, -40), 0);
  EXPECT_EQ(logic_->wheelOverOpenList(ui::kInputListID, -40), 0);
  EXPECT_EQ(logic_->wheelOverOpenList(ui::kInputListID, -40), -1);
  // Each list keeps its own remainder; the closed list forgets it.
  EXPECT_EQ(logic_->wheelOverOpenList(ui::kOutput1ListID, 80), 0);
  logic_->wheelOverClosedList(ui::kOutput1ListID);
  EXPECT_EQ(logic_->wheelOverOpenList(ui::kOutput1ListID, 80), 0);
  EXPECT_EQ(logic_->wheelOverOpenList(ui::kOutput1ListID, 40), 1);
  EXPECT_EQ(logic_->wheelOverOpenList(ui::kInputListID, 40), 0);
}

}  // namespace

TEST_F(WindowLogicTest, UpdatesOnLinuxComeFromThePackage) {
  // "Atualizações" looks for no Windows release: it answers with the
  // package manager's notice, and the settings window stays open.
  startWindow(opusConfig());
  logic_->openSettings();
  ASSERT_TRUE(logic_->settingsCommand(ui::kUpdatesButtonID, ui::Notification::clicked));
  ASSERT_TRUE(poster_.pumpUntil(*logic_, ui::WindowMessage::updateNotice));
  ASSERT_EQ(shell_.boxes.size(), 1u);
  EXPECT_EQ(shell_.boxes[0], std::string(update::kNoticeCaption) + ": " + app::kPackageUpdatesText);
  EXPECT_TRUE(shell_.settingsOpen);
  EXPECT_EQ(engine_->updateNotices().size(), 0u);
}
