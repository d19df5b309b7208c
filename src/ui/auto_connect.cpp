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
  pending_ = false;
  plan.attempted = true;

  const core::config& c = *in.config;
  const std::string send = base::trimSpace(c.id(core::LinkId::send));
  plan.startSend = c.autoStart(core::LinkId::send) && autoConnectableID(send) &&
                   send != c.id(core::LinkId::receive1) && send != c.id(core::LinkId::receive2) && in.haveInputNames &&
                   in.sendActive == 0;

  const auto receiveQualifies = [&](bool flag, const std::string& field, bool wanted) {
    const std::string r = base::trimSpace(field);
    return flag && !r.empty() && r != send && autoConnectableID(r) && !wanted;
  };
  plan.startRecv1 = receiveQualifies(c.autoStart(core::LinkId::receive1), in.recv1Field, in.wanted1);
  plan.startRecv2 = receiveQualifies(c.autoStart(core::LinkId::receive2), in.recv2Field, in.wanted2);
  return plan;
}

}  // namespace ui
