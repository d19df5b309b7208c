#include "ui/window_values.h"

#include "audio/device_catalog.h"
#include "base/text.h"

namespace ui {

core::config configFromWindowValues(const core::config& current, const WindowValues& window) {
  core::config next = current;
  // Until the first scan has filled the list, or while it shows a
  // placeholder, the list says nothing about the operator's choice.
  if (window.inputsReady) {
    if (!window.input) {
      next.Input.clear();
    } else if (*window.input != audio::kNoInputsText && *window.input != audio::kLoadingInputsText) {
      next.Input = *window.input;
    }
  }
  next.id(core::LinkId::send) = base::trimSpace(window.sendID);
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    next.output(core::receiveLink(k)) = window.output[k].value_or(std::string());
    next.id(core::receiveLink(k)) = base::trimSpace(window.recvID[k]);
  }
  next.LatencyMS = core::latencyOf(current).ms();
  next.Codec = std::string(core::codecOf(current).name());
  next.Bitrate = core::bitrateOf(current).kbps();
  return next;
}

void saveConfigFromUI(core::GlobalConfig& config, const WindowValues& window) {
  config.store(configFromWindowValues(config.get(), window));
}

}  // namespace ui
