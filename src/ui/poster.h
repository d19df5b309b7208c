// How a window front hears from the engine: the engine reports through
// core::LinkEvents, and a Poster turns each report into one of the main
// window's messages, posted to the window thread. The Win32 shell posts
// WM_APP+n to the main window handle (nothing while the handle is still
// zero); a desktop shell on Linux hands the number to its main loop. The
// window thread then reads what changed.
#pragma once

#include <cstdint>

#include "core/link_events.h"

namespace ui {

// Message numbers of the main window (WM_APP = 0x8000).
inline constexpr uint32_t kMsgRefresh = 0x8001;         // a link's state changed
inline constexpr uint32_t kMsgInputsScanned = 0x8002;   // capture input scan finished
inline constexpr uint32_t kMsgOutputsScanned = 0x8003;  // output scan finished
inline constexpr uint32_t kMsgTray = 0x8050;            // notification-area icon callback
inline constexpr uint32_t kMsgUpdateNotice = 0x8060;    // an update notice waits in its queue
// WM_CLOSE: closes the program as the caption's close box does (the
// updater asks for it once the update-mode process has started).
inline constexpr uint32_t kMsgClose = 0x0010;

class Poster : public core::LinkEvents {
 public:
  // Posts `message` (one of the kMsg* numbers) with wParam = lParam = 0.
  // Must be callable from any thread and must never block.
  virtual void post(uint32_t message) = 0;

  // Every link shares the one refresh message: the window redraws all three.
  void linkChanged(core::LinkId) override { post(kMsgRefresh); }
  void inputsScanned() override { post(kMsgInputsScanned); }
  void outputsScanned() override { post(kMsgOutputsScanned); }
  void updateNoticeWaiting() override { post(kMsgUpdateNotice); }
};

// A poster that drops everything (a window that does not exist yet).
class NullPoster final : public Poster {
 public:
  void post(uint32_t) override {}
};

}  // namespace ui
