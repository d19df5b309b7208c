// The operator window's logic: what every click, timer tick, posted message
// and save does, for the main window and the settings window, independent of
// the windowing toolkit. A shell (Win32 on Windows, GTK on Linux)
// builds the controls of ui/controls.h, turns its toolkit's events into the
// calls below and carries out what the logic asks through WindowShell; the
// program behind the window answers through Program.
//
//   MainWindowLogic logic(shell, program, config);
//   ... create the windows and controls ...
//   logic.start();                  // configuration, lists, buttons
//   ... show the window, start the 40 ms timer ...
//   logic.startBackgroundTasks();   // device scans, delayed update check
//   ... message loop: logic.command(id, notification), logic.timer(), logic.refresh(), ...
//
// The calls speak the logic's own terms (Notification, TrayEvent, the
// poster's WindowMessage, update::BoxAnswer); each shell maps its toolkit's
// numbers and signals to them at its edge. Everything runs on the window
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "ui/auto_connect.h"
#include "ui/lcd_model.h"
#include "ui/main_paint.h"
#include "ui/shell.h"
#include "ui/tray.h"
#include "ui/view_logic.h"

namespace ui {

// What a control tells its window: a button or check box was clicked, a
// list's selection was changed by the operator, or anything else (focus,
// an edit's change, ...), which the logic leaves alone.
enum class Notification : uint8_t { clicked, selectionChanged, other };

// Enter and Escape in the settings window (dialog navigation) arrive as
// clicks of these identifiers, which no control can have.
inline constexpr int kDialogOK = -1;
inline constexpr int kDialogCancel = -2;

inline constexpr const char* kSettingsOpenFailedText = "Não foi possível abrir as configurações.";

// The output lists are scanned again every 75 timer ticks (3 s).
inline constexpr int kOutputRescanTicks = 75;

class MainWindowLogic {
 public:
  MainWindowLogic(WindowShell& shell, Program& program, core::GlobalConfig& config);
  MainWindowLogic(const MainWindowLogic&) = delete;
  MainWindowLogic& operator=(const MainWindowLogic&) = delete;

  // ---- start-up (the controls exist) -----------------------------------------
  // loadAndApplyConfig, the auto-connect flag, initDeviceCombos, the LCD's
  // first sample and updateButtons.
  void start();
  // The capture input scan, the output scan and the delayed update check.
  void startBackgroundTasks();

  // ---- the main window's messages -------------------------------------------
  // A control's notification: a click by the command table, a list's
  // selection change saves; anything else does nothing.
  void command(int id, Notification notification);
  // The 40 ms tick: the output rescan every kOutputRescanTicks, auto-connect,
  // LCD, meter expiry, meters, in this order.
  void timer();
  void refresh();         // a link changed
  void inputsScanned();   // applyScannedInputs
  void outputsScanned();  // applyScannedOutputs
  void trayCallback(TrayEvent event);
  void updateNotice();    // showUpdateNotice
  // The taskbar-created message; only acted on while in the tray.
  void taskbarCreated();
  // The close box (or the close message), before the window is destroyed:
  // save, then stop all three links.
  void close();
  // The main window is destroyed: no icon left behind, then the message loop ends.
  void destroyed();
  bool inTray() const { return tray_.inTray(); }

  // ---- the settings window --------------------------------------------------
  void openSettings();
  // A notification of the settings window; false: not handled (the
  // toolkit's default handling goes on).
  bool settingsCommand(int id, Notification notification);
  // The settings window was destroyed (saved, cancelled or closed).
  void settingsDestroyed();
  // Validates and applies; true when the window may close.
  bool saveSettings();

  // ---- what the windows draw ------------------------------------------------
  // The main window's painted values (states, active codec and bit rate).
  MainWindowView view();
  // A meter's values as they are now.
  MeterValues meterNow(core::LinkId link);
  // The LCD panel as it is to be painted now.
  LcdView lcdView();

  // ---- the wheel over the input list and the receive 1 output list -------------
  // Over the closed list: nothing changes and any partial notch is forgotten.
  void wheelOverClosedList(int listID);
  // Over the open list: the whole notches this delta completes.
  int wheelOverOpenList(int listID, int16_t delta);

  // updateButtons: the six link buttons' enabled state, then each redrawn.
  void updateButtons();

  // Window-side values the shell or a test may look at.
  bool inputsReady() const { return inputsReady_; }
  bool outputsReady() const { return outputsReady_; }
  const std::vector<std::string>& inputNames() const { return inputNames_; }
  bool autoConnectPending() const { return autoConnect_.pending(); }

 private:
  WindowValues windowValues();
  void saveConfigFromUI();
  void act(const StartResult& result);
  void startSendFromUI();
  void startReceiveFromUI(core::LinkId link);
  void maybeAutoConnect(const LinkReadings& links);
  void updateLCD(const LinkReadings& links);
  void updateMeterWindows(const LinkReadings& links);
  LcdReading lcdReading(const LinkReadings& links) const;
  void syncStartupChecks(bool fromAll);
  void scanOutputs();

  WindowShell& shell_;
  Program& program_;
  core::GlobalConfig& config_;
  Tray tray_;

  bool inputsReady_ = false;
  bool outputsReady_ = false;
  bool outputScanPending_ = false;  // an output scan was asked for and has not reported yet
  int ticksSinceOutputScan_ = 0;
  std::vector<std::string> inputNames_;
  AutoConnect autoConnect_{false};
  MeterChangeDetector meters_;
  std::optional<LcdModel> lcd_;
  WheelAccumulator inputWheel_;
  WheelAccumulator output1Wheel_;
};

}  // namespace ui
