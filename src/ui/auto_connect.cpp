/*
 * Decides which links to start without the operator. A tick that lacks a device list or the
 * configuration returns an empty plan and leaves the attempt pending; the first complete tick
 * consumes it and judges the links.
 */
#include "ui/auto_connect.h"

#include "base/text.h"
#include "core/link_values.h"

namespace ui {

bool autoConnectableID(const std::string& id) {
  const std::string t = base::trimSpace(id);
  return core::StreamId::from(t).has_value();
}

AutoConnectPlan AutoConnect::tick(const AutoConnectInputs& in) {
  AutoConnectPlan plan;
  if (!pending_ || !in.inputsReady || !in.outputsReady || in.config == nullptr) return plan;
  // Cleared before any link is judged, so a tick that starts nothing still uses up the attempt.
  pending_ = false;
  plan.attempted = true;

  const core::config& c = *in.config;
  const std::string send = base::trimSpace(c.id(core::LinkId::send));
  bool sendIsAReceiveID = false;
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    sendIsAReceiveID = sendIsAReceiveID || send == c.id(core::receiveLink(k));
  }
  plan.startSend = c.autoStart(core::LinkId::send) && autoConnectableID(send) && !sendIsAReceiveID &&
                   in.haveInputNames && in.sendActive == 0;

  // The ID judged here is the window's field text; the configuration supplies just the flag.
  const auto receiveQualifies = [&](bool flag, const std::string& field, bool wanted) {
    const std::string r = base::trimSpace(field);
    return flag && !r.empty() && r != send && autoConnectableID(r) && !wanted;
  };
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    plan.startRecv[k] = receiveQualifies(c.autoStart(core::receiveLink(k)), in.recvField[k], in.wanted[k]);
  }
  return plan;
}

}  // namespace ui
