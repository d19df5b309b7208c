// How the engine tells whoever runs it that something changed, without
// knowing what that is: the Win32 window posts itself a message, a GTK window
// wakes its main loop, the headless runner wakes its printing loop, tests
// count. The engine's tasks call these from any thread, so an implementation
// must return at once and must not call back into the engine; the front reads
// what changed afterwards, on its own thread, from the engine's atomics and
// the device catalog.
#pragma once

#include <cstdint>

#include "core/link_id.h"

namespace core {

class LinkEvents {
 public:
  virtual ~LinkEvents() = default;

  // A link's state, or whether it is wanted, changed.
  virtual void linkChanged(LinkId link) = 0;
  // The capture input scan finished; its list waits in the device catalog.
  virtual void inputsScanned() = 0;
  // The output scan finished; its list waits in the device catalog.
  virtual void outputsScanned() = 0;
  // An update notice waits in the update notice queue.
  virtual void updateNoticeWaiting() = 0;
  // A connected link's audio went silent for the configured dead-air time
  // (`started`, `seconds` of silence so far), or its sound came back or the
  // link left the connected state (`seconds` the silence lasted). Fronts
  // that show no alarm need not listen.
  virtual void deadAir(LinkId /*link*/, bool /*started*/, std::int64_t /*seconds*/) {}
};

// For a scan or a link that nobody watches.
class NoLinkEvents final : public LinkEvents {
 public:
  void linkChanged(LinkId) override {}
  void inputsScanned() override {}
  void outputsScanned() override {}
  void updateNoticeWaiting() override {}
};

}  // namespace core
