/*
 * Keeps the main window hidden only while an icon stands for it: the icon is added before the
 * window is hidden, and a failed re-add restores the window. inTray_ records this state and guards
 * each removal.
 */
#include "ui/tray.h"

namespace ui {

void Tray::sendToTray() {
  if (!shell_.addTrayIcon()) {
    shell_.messageBox(kTrayAddFailedText, kMessageCaption);
    return;
  }
  inTray_ = true;
  shell_.showMainWindow(false);
}

void Tray::restoreFromTray() {
  if (!inTray_) return;
  inTray_ = false;
  (void)shell_.removeTrayIcon();
  shell_.showMainWindow(true);
  shell_.bringMainWindowToFront();
}

void Tray::callback(TrayEvent event) {
  if (event == TrayEvent::buttonReleased) restoreFromTray();
}

void Tray::taskbarCreated() {
  if (!inTray_) return;
  if (!shell_.addTrayIcon()) restoreFromTray();
}

void Tray::windowDestroyed() {
  if (inTray_) (void)shell_.removeTrayIcon();
}

}  // namespace ui
