/*
 * Maps each channel status to a fixed English word, with "?" for a value outside the enum.
 */
#include "base/channel.h"

namespace base {

const char* toString(ChannelStatus status) {
  switch (status) {
    case ChannelStatus::ok: return "ok";
    case ChannelStatus::full: return "full";
    case ChannelStatus::closed: return "closed";
    case ChannelStatus::stopped: return "stopped";
    case ChannelStatus::timedOut: return "timedOut";
  }
  return "?";
}

}  // namespace base
