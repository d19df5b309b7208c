// The automatic connection at start: once per run, as soon as both device
// lists are ready, the links marked in the settings are started as if the
// operator had pressed their "Conectar IP" buttons.
#pragma once

#include <array>
#include <string>

#include "core/config.h"
#include "core/link_id.h"

namespace ui {

// What maybeAutoConnect reads on a timer tick, each value once.
struct AutoConnectInputs {
  bool inputsReady = false;
  bool outputsReady = false;
  const core::config* config = nullptr;  // AutoSend, AutoRecv1, AutoRecv2, SendID, RecvID, RecvID2
  // Texts of the main window's receive ID fields, by receiveIndex.
  std::array<std::string, core::kReceiveLinkCount> recvField;
  bool haveInputNames = false;            // the input scan found something
  int sendActive = 0;
  std::array<bool, core::kReceiveLinkCount> wanted{};  // by receiveIndex
};

// Which links to start, in the order send, receive 1, receive 2.
struct AutoConnectPlan {
  bool attempted = false;  // this tick used up the single attempt
  bool startSend = false;
  std::array<bool, core::kReceiveLinkCount> startRecv{};  // by receiveIndex

  bool operator==(const AutoConnectPlan&) const = default;
};

// A stored ID is only used when, trimmed, it is a non-empty valid stream ID.
bool autoConnectableID(const std::string& id);

class AutoConnect {
 public:
  // `pending` is the configuration's AutoConnect at start. Saving new
  // settings later does not arm it again: they apply at the next start.
  explicit AutoConnect(bool pending) : pending_(pending) {}

  bool pending() const { return pending_; }

  // maybeAutoConnect's decision for one tick. Until both scans have
  // finished nothing happens; then the attempt is made exactly once, and a
  // link that does not qualify is silently left alone.
  AutoConnectPlan tick(const AutoConnectInputs& in);

 private:
  bool pending_;
};

}  // namespace ui
