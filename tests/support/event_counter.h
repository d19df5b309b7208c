// Counts what the engine reports through core::LinkEvents, for tests that
// check that a change was reported, or that nothing was.
#pragma once

#include <atomic>

#include "core/link_events.h"

namespace fixture {

class EventCounter : public core::LinkEvents {
 public:
  void linkChanged(core::LinkId) override { linkChanges.fetch_add(1); }
  void inputsScanned() override { inputs.fetch_add(1); }
  void outputsScanned() override { outputs.fetch_add(1); }
  void updateNoticeWaiting() override { notices.fetch_add(1); }

  std::atomic<int> linkChanges{0};
  std::atomic<int> inputs{0};
  std::atomic<int> outputs{0};
  std::atomic<int> notices{0};
};

}  // namespace fixture
