// The window program's composition: the engine, the updater, the device
// scans and the delayed update check, behind the ui::Program the operator
// window drives, and the run of the whole program from its runtime directory.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string_view>
#include <thread>

#include "app/engine.h"
#include "base/task_set.h"
#include "core/config.h"
#include "ui/shell.h"
#include "update/updater.h"

namespace app {

// How long after start-up the silent update check runs.
inline constexpr std::chrono::seconds kUpdateCheckDelay{3};

// ui::Program over the engine: the window's link starts go through the
// "Conectar IP" operations (link_commands.h), the scans and the delayed
// check run on tasks this object owns and joins when it goes.
class WindowProgram final : public ui::Program {
 public:
  WindowProgram(Engine& engine, update::Updater& updater, core::GlobalConfig& config);
  // Stops the delayed check and waits for the scans still listing.
  ~WindowProgram() override;
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;

  ui::LinkReadings readLinks() override;
  ui::StartResult startSend(const ui::SendWindowValues& values) override;
  void stopSend() override;
  ui::StartResult startReceive(core::LinkId link, const ui::ReceiveWindowValues& values) override;
  void stopReceive(core::LinkId link) override;
  void expireStaleMeters() override;
  void scanInputs(std::string_view codec) override;
  void scanOutputs() override;
  std::vector<std::string> scannedInputs() override;
  std::vector<std::string> scannedOutputs() override;
  bool outputsReachable() override;
  void checkUpdatesLater() override;
  void checkUpdates(bool interactive) override;
  void showUpdateNotice(update::UpdateDialogs& dialogs) override;
  base::Status setWindowsStartup(bool enable) override;

 private:
  Engine& engine_;
  update::Updater& updater_;
  core::GlobalConfig& config_;
  std::jthread delayedCheck_;
  base::TaskSet scans_;  // last: the scans end before anything they use goes
};

// The window program once its runtime directory exists: the engine loading
// opus, srt, FFmpeg and libVLC from that directory, the updater, the window
// and its message loop; then the shutdown in order (the window's resources,
// the updater's task, the links and the native libraries). Returns the exit
// code.
int runWindowProgram(const std::filesystem::path& runtimeDir);

}  // namespace app
