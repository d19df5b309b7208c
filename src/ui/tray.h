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

// What the pointer did on the icon, as each shell reads its toolkit's
// events: a button (left or right) released over it, or anything else.
enum class TrayEvent : uint8_t { buttonReleased, other };

class Tray {
 public:
  explicit Tray(WindowShell& shell) : shell_(shell) {}

  bool inTray() const { return inTray_; }

  // The tray button: adds the icon and hides the window, or says why not.
  void sendToTray();
  // Shows the window again and removes the icon; nothing when not in the tray.
  void restoreFromTray();
  // The icon's callback: a button release restores.
  void callback(TrayEvent event);
  // The shell was restarted: the icon is added again, or the window restored.
  void taskbarCreated();
  // The main window is being destroyed.
  void windowDestroyed();

 private:
  WindowShell& shell_;
  bool inTray_ = false;
};

}  // namespace ui
