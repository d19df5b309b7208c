// The two seams of the operator window's logic (ui::MainWindowLogic):
//
//   WindowShell  what the windowing toolkit does: read and write controls by
//                identifier, show, hide and enable windows, message boxes,
//                the notification-area icon. The Win32 shell implements it
//                over HWNDs; a desktop shell on Linux over its widgets; tests
//                over a table of control states.
//   Program      what the program behind the window does: start and stop the
//                links (with the window's checks), read their values, scan
//                the devices, check for updates, write the log-on entry. The
//                window program implements it over app::Engine.
//
// The logic decides, the shell only carries out; every method runs on the
// window thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device_catalog.h"
#include "base/error.h"
#include "core/link_snapshot.h"
#include "ui/window_values.h"
#include "update/notice.h"

namespace ui {

// The caption of the program's information message boxes.
inline constexpr const char* kMessageCaption = "DI Vadir Sonvale";

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // ---- controls of either window, by identifier ------------------------------
  // A control that does not exist (its window is closed, its creation failed)
  // reads empty or false and ignores every change.
  virtual bool exists(int id) = 0;
  virtual std::string text(int id) = 0;
  virtual void setText(int id, std::string_view text) = 0;
  // A drop-down list's items and selected index (−1: none).
  virtual audio::ComboList list(int id) = 0;
  // Replaces every item, then selects `selected` (none when negative).
  virtual void setList(int id, const audio::ComboList& list) = 0;
  virtual bool checked(int id) = 0;
  virtual void setChecked(int id, bool on) = 0;
  virtual void enable(int id, bool on) = 0;
  // Repaints a control: a button in its new state, a meter, the LCD panel.
  virtual void redraw(int id) = 0;

  // ---- the main window -------------------------------------------------------
  virtual void redrawMainWindow() = 0;
  virtual void showMainWindow(bool shown) = 0;
  virtual void enableMainWindow(bool enabled) = 0;
  virtual void bringMainWindowToFront() = 0;
  // Ends the message loop (the main window is being destroyed).
  virtual void quit() = 0;

  // ---- the settings window ---------------------------------------------------
  virtual bool settingsWindowOpen() = 0;
  // Creates the window with its controls, empty and not yet shown; false
  // when the toolkit could not make it.
  virtual bool createSettingsWindow() = 0;
  virtual void showSettingsWindow() = 0;
  virtual void bringSettingsWindowToFront() = 0;
  virtual void closeSettingsWindow() = 0;

  // ---- boxes -----------------------------------------------------------------
  // The information box (no owner, an information icon); waits for OK.
  virtual void messageBox(std::string_view text, std::string_view caption) = 0;
  // An update notice's box; returns the button pressed.
  virtual update::BoxAnswer updateBox(const update::UpdateBox& box) = 0;

  // ---- the notification-area icon ---------------------------------------------
  // Adds or removes the icon ("DI Vadir Sonvale"); false when the system refused.
  virtual bool addTrayIcon() = 0;
  virtual bool removeTrayIcon() = 0;
};

// What the window reads of the links on a timer tick or a refresh: every
// link's snapshot, each taken at once by the engine.
using LinkReadings = core::LinkSnapshots;

class Program {
 public:
  virtual ~Program() = default;

  virtual LinkReadings readLinks() = 0;

  // "Conectar IP" and "Parar" of the three links, with the window's checks.
  virtual StartResult startSend(const SendWindowValues& values) = 0;
  virtual void stopSend() = 0;
  virtual StartResult startReceive(core::LinkId link, const ReceiveWindowValues& values) = 0;
  virtual void stopReceive(core::LinkId link) = 0;

  // The timer's expiry of meters whose feeder went quiet.
  virtual void expireStaleMeters() = 0;

  // The device scans run on tasks of the program's own and report through
  // the window's Poster (inputs scanned, outputs scanned).
  virtual void scanInputs(std::string_view codec) = 0;
  virtual void scanOutputs() = 0;
  virtual std::vector<std::string> scannedInputs() = 0;
  virtual std::vector<std::string> scannedOutputs() = 0;
  // False when the latest output scan found no sound system to ask.
  virtual bool outputsReachable() = 0;

  // The silent check 3 seconds from now, the operator's check at once.
  virtual void checkUpdatesLater() = 0;
  virtual void checkUpdates(bool interactive) = 0;
  // On the update notice message: shows at most one waiting notice.
  virtual void showUpdateNotice(update::UpdateDialogs& dialogs) = 0;

  // `setWindowsStartup`: writes or removes the log-on entry.
  virtual base::Status setWindowsStartup(bool enable) = 0;
};

}  // namespace ui
