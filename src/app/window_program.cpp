#include "app/window_program.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/link_commands.h"
#include "app/alarm_notifier.h"
#include "app/message_box.h"
#include "app/status_service.h"
#include "app/startup_entry.h"
#include "app/update_source.h"
#include "base/clock.h"
#include "core/session_log.h"
#include "ui/operator_window.h"
#include "update/notice.h"

namespace app {

WindowProgram::WindowProgram(Engine& engine, update::Updater& updater, core::GlobalConfig& config)
    : engine_(engine), updater_(updater), config_(config) {}

WindowProgram::~WindowProgram() {
  if (delayedCheck_.joinable()) {
    delayedCheck_.request_stop();
    delayedCheck_.join();
  }
  scans_.stopAndJoin();
}

ui::LinkReadings WindowProgram::readLinks() { return engine_.snapshots(base::unixMillis()); }

namespace {

// A passphrase in config.ini outside SRT's rule (written by hand) would
// leave the links unencrypted, and a server without encryption would take
// them in the clear: refused at once, as any wrong input is.
std::optional<ui::StartResult> refusedForPassphrase(const core::config& c) {
  if (c.Passphrase.empty() || core::linkSecretOf(c)) return std::nullopt;
  return ui::StartResult{ui::StartOutcome::message, core::kInvalidPassphraseText};
}

}  // namespace

ui::StartResult WindowProgram::startSend(const ui::SendWindowValues& values) {
  if (auto refused = refusedForPassphrase(config_.get())) return *refused;
  // The dead-air time is a setting of the file only (no control shows it):
  // the loaded value holds for every link started from here.
  engine_.setDeadAirSeconds(core::deadAirSecondsOf(config_.get()));
  engine_.setLinkSecret(core::linkSecretOf(config_.get()));
  engine_.setLinkPaths(core::linkPathsOf(config_.get()));
  return startSendFromUI(engine_.send(), values, config_);
}

void WindowProgram::stopSend() { engine_.send().stopSend(); }

ui::StartResult WindowProgram::startReceive(core::LinkId link, const ui::ReceiveWindowValues& values) {
  if (auto refused = refusedForPassphrase(config_.get())) return *refused;
  engine_.setDeadAirSeconds(core::deadAirSecondsOf(config_.get()));
  engine_.setLinkSecret(core::linkSecretOf(config_.get()));
  engine_.setLinkPaths(core::linkPathsOf(config_.get()));
  return startReceiveFromUI(engine_.receivers(), link, values, config_);
}

void WindowProgram::stopReceive(core::LinkId link) { engine_.receivers().stop(link); }

void WindowProgram::expireStaleMeters() { engine_.expireStaleMeters(base::unixMillis()); }

void WindowProgram::scanInputs(std::string_view codec) {
  scans_.start([this, codec = std::string(codec)](std::stop_token) { engine_.devices().scanInputDevices(codec); });
}

void WindowProgram::scanOutputs() {
  scans_.start([this](std::stop_token) { engine_.devices().scanOutputDevices(); });
}

std::vector<std::string> WindowProgram::scannedInputs() { return engine_.devices().scannedInputs(); }

std::vector<std::string> WindowProgram::scannedOutputs() { return engine_.devices().scannedOutputs(); }

bool WindowProgram::outputsReachable() { return engine_.devices().outputsReachable(); }

void WindowProgram::checkUpdatesLater() {
  if (updatesFromPackage() || delayedCheck_.joinable()) return;
  delayedCheck_ = std::jthread([this](std::stop_token token) {
    // Waits on the stop token, so closing the program in the first seconds
    // does not wait for the delay.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, token, kUpdateCheckDelay, [] { return false; })) return;
    if (!token.stop_requested()) updater_.checkUpdates(false);
  });
}

void WindowProgram::checkUpdates(bool interactive) {
  if (!updatesFromPackage()) {
    updater_.checkUpdates(interactive);
    return;
  }
  // The answer reaches the window as any update notice does.
  if (interactive) engine_.updateNotices().send(core::updateNotice{nullptr, kPackageUpdatesText});
}

void WindowProgram::showUpdateNotice(update::UpdateDialogs& dialogs) {
  update::showUpdateNotice(engine_.updateNotices(), dialogs, updater_);
}

base::Status WindowProgram::setWindowsStartup(bool enable) { return app::setWindowsStartup(enable); }

int runWindowProgram(const std::filesystem::path& runtimeDir) {
  if (!ui::operatorWindowAvailable()) {
    msgBox("A janela do DI Vadir ainda não existe neste sistema; use o divadir-cli.", kMessageCaption);
    return 0;
  }
  // Declared in the order they are made; they go in the reverse: the window
  // program (the delayed check, the scans), the updater (its task), then the
  // engine (the links, closeNativeAudio).
  ui::WindowPoster poster;
  core::GlobalConfig config;
  EngineOptions options;
  options.runtimeDir = runtimeDir;
  // The extracted archive: main removes it after this returns, the engine
  // before it ends the process on a stuck task.
  options.ownsRuntimeDir = true;
  Engine engine(options, poster);
  update::UpdaterOptions updaterOptions;
  updaterOptions.closeProgram = [&poster] { poster.post(ui::WindowMessage::close); };
  update::Updater updater(engine.updateNotices(), updaterOptions);
  // Read-only and fed by its own sampler; it goes before the engine it reads.
  const core::config saved = core::readConfigFile(config.file());
  const auto status = startStatusForWindow(engine, saved);
  auto alarms = startAlarmsFor(engine, saved);
  if (!alarms) core::openLogIn(engine.options().logDir).write("Alarmes desligados: " + alarms.error().text + "\n");
  WindowProgram program(engine, updater, config);
  return ui::runOperatorWindow(poster, program, config, {runtimeDir / "Sonvale-simbolo-HD.png"});
}

}  // namespace app
