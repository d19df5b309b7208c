// How background tasks tell the window thread that something changed.
//
// Tasks never touch a window: they post one of these messages and the window
// thread acts on it. The Win32 shell posts WM_APP+n to the main window handle
// (nothing while the handle is still zero); the headless runner and the tests
// record or print; a desktop shell on Linux hands them to its main loop.
#pragma once

#include <cstdint>

namespace ui {

// Message numbers of the main window (WM_APP = 0x8000).
inline constexpr uint32_t kMsgRefresh = 0x8001;         // a link's state changed
inline constexpr uint32_t kMsgInputsScanned = 0x8002;   // capture input scan finished
inline constexpr uint32_t kMsgOutputsScanned = 0x8003;  // output scan finished
inline constexpr uint32_t kMsgTray = 0x8050;            // notification-area icon callback
inline constexpr uint32_t kMsgUpdateNotice = 0x8060;    // an update notice waits in its queue

class Poster {
 public:
  virtual ~Poster() = default;
  // Posts `message` (one of the kMsg* numbers) with wParam = lParam = 0.
  // Must be callable from any thread and must never block.
  virtual void post(uint32_t message) = 0;

  void refresh() { post(kMsgRefresh); }
  void inputsScanned() { post(kMsgInputsScanned); }
  void outputsScanned() { post(kMsgOutputsScanned); }
  void updateNotice() { post(kMsgUpdateNotice); }
};

// A poster that drops everything (a window that does not exist yet).
class NullPoster final : public Poster {
 public:
  void post(uint32_t) override {}
};

}  // namespace ui
