// The status icon of the Linux desktop: a StatusNotifierItem spoken over the
// session bus with GDBus. The icon is an object of ours at
// /StatusNotifierItem under a bus name of its own
// ("org.kde.StatusNotifierItem-<pid>-<n>"), registered with the desktop's
// org.kde.StatusNotifierWatcher; releasing the name takes it off the panel.
//
// Spoken directly rather than through libayatana-appindicator: that library
// answers a click with a menu only (the item must restore the window on
// activation), and without a watcher it silently falls back to an XEmbed
// icon, so "no place for an icon" could not be told apart and reported.
//
// Everything runs on the window thread: the bus calls made here are
// synchronous with a short limit, and the item's method calls and the
// watcher's appearance arrive on the thread's main loop.
#pragma once

#include <functional>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusNodeInfo GDBusNodeInfo;

namespace ui {

class StatusIcon {
 public:
  // `activated`: the panel's click (Activate, SecondaryActivate or
  // ContextMenu). `watcherRestarted`: the watcher came back after it had
  // gone (the panel restarted), so a shown icon must be registered again.
  StatusIcon(std::string tip, GdkPixbuf* icon, std::function<void()> activated,
             std::function<void()> watcherRestarted);
  ~StatusIcon();
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  // Shows the icon (a fresh registration each time); false when there is no
  // session bus, no watcher, no host to show it, or the watcher refused.
  bool add();
  // Takes the icon away; false when it was not shown.
  bool remove();
  // remove, stop watching and let go of the bus (before the main loop goes).
  void shutdown();

  // Called from the bus callbacks.
  void onMethod(const char* method);
  void onWatcherAppeared();
  void onWatcherVanished();
  // The property values the panel reads (a GVariant*, floating).
  void* property(const char* name) const;

 private:
  bool connect();
  bool exportObject();
  void releaseName();

  std::string tip_;
  GdkPixbuf* icon_ = nullptr;
  std::function<void()> activated_;
  std::function<void()> watcherRestarted_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* introspection_ = nullptr;
  unsigned objectID_ = 0;
  unsigned watchID_ = 0;
  bool watcherGone_ = false;
  std::string name_;  // the bus name owned while the icon is shown
  int serial_ = 0;
};

}  // namespace ui
