// How a window front hears from the engine: the engine reports through
// core::LinkEvents, and a Poster turns each report into one of the main
// window's messages, posted to the window thread. Each shell carries the
// message as its toolkit does (the Win32 shell as a message of its own
// number to the main window handle, nothing while the handle is still zero;
// the GTK shell through its main loop). The window thread then reads what
// changed.
#pragma once

#include <cstdint>

#include "core/link_events.h"

namespace ui {

// The main window's messages.
enum class WindowMessage : uint8_t {
  refresh,         // a link's state changed
  inputsScanned,   // capture input scan finished
  outputsScanned,  // output scan finished
  updateNotice,    // an update notice waits in its queue
  // Closes the program as the caption's close box does (the updater asks
  // for it once the update-mode process has started).
  close,
};

class Poster : public core::LinkEvents {
 public:
  // Posts `message` to the window thread. Must be callable from any thread
  // and must never block.
  virtual void post(WindowMessage message) = 0;

  // Every link shares the one refresh message: the window redraws all three.
  void linkChanged(core::LinkId) override { post(WindowMessage::refresh); }
  void inputsScanned() override { post(WindowMessage::inputsScanned); }
  void outputsScanned() override { post(WindowMessage::outputsScanned); }
  void updateNoticeWaiting() override { post(WindowMessage::updateNotice); }
};

// A poster that drops everything (a window that does not exist yet).
class NullPoster final : public Poster {
 public:
  void post(WindowMessage) override {}
};

}  // namespace ui
