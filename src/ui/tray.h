// The notification-area icon: hiding the main window beside the clock,
// bringing it back on a click, adding the icon again when the taskbar is
// recreated, and leaving no icon behind when the window goes.
//
//   shown --sendToTray, icon added--> in tray --button-up on the icon--> shown
//   in tray --taskbar recreated, icon cannot be added again--> shown
//
// The window never stays hidden without an icon to bring it back.
#pragma once

#include <cstdint>

#include "ui/shell.h"

namespace ui {

inline constexpr const char* kTrayTip = "DI Vadir Sonvale";
#ifdef _WIN32
inline constexpr const char* kTrayAddFailedText = "O Windows não conseguiu adicionar o ícone ao lado do relógio.";
#else
// Elsewhere the icon goes on the desktop's panel (a StatusNotifierItem host).
inline constexpr const char* kTrayAddFailedText = "O painel da área de trabalho não conseguiu adicionar o ícone.";
#endif

// The icon's identifier and what its callback message carries.
inline constexpr uintptr_t kTrayIconID = 1;
inline constexpr intptr_t kTrayLeftButtonUp = 0x202;   // WM_LBUTTONUP
inline constexpr intptr_t kTrayRightButtonUp = 0x205;  // WM_RBUTTONUP

class Tray {
 public:
  explicit Tray(WindowShell& shell) : shell_(shell) {}

  bool inTray() const { return inTray_; }

  // The tray button: adds the icon and hides the window, or says why not.
  void sendToTray();
  // Shows the window again and removes the icon; nothing when not in the tray.
  void restoreFromTray();
  // The icon's callback message: a left or right button release restores.
  void callback(uintptr_t wParam, intptr_t lParam);
  // The shell was restarted: the icon is added again, or the window restored.
  void taskbarCreated();
  // The main window is being destroyed.
  void windowDestroyed();

 private:
  WindowShell& shell_;
  bool inTray_ = false;
};

}  // namespace ui
