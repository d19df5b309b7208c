/*
 * Works out what the window should show from values its caller has read, without touching a
 * window. The button and status functions keep no state. MeterChangeDetector and WheelAccumulator
 * do remember earlier calls, so readings and wheel deltas must reach them in order.
 */
#include "ui/view_logic.h"

#include <cstdio>

#include "core/link_values.h"

namespace ui {

LinkButtonEnables linkButtonEnables(const LinkButtonInputs& in) {
  LinkButtonEnables e;
  e.links[core::linkIndex(core::LinkId::send)] = {in.sendActive == 0 && in.inputsReady && in.haveInputNames,
                                                  in.sendActive != 0};
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    // While outputs are still being scanned, a selected index of 0 allows connecting, but 2 or -1
    // does not.
    e.links[core::linkIndex(core::receiveLink(k))] = {
        !in.wanted[k] && (in.outputsReady || in.outputSelected[k] == 0), in.wanted[k]};
  }
  return e;
}

const char* codecCaption(std::string_view codec) {
  return core::Codec::fromName(codec).info().caption;
}

StatusLine statusLine(int state, bool wide, std::string_view activeCodec, int64_t activeBitrate) {
  switch (static_cast<core::LinkState>(state)) {
    case core::LinkState::connecting:
      return {kStatusConnecting, kStatusConnectingColor};
    case core::LinkState::connected: {
      if (!wide) return {kStatusConnected, kStatusConnectedColor};
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s · %s %lld kbps", kStatusConnected, codecCaption(activeCodec),
                    static_cast<long long>(activeBitrate));
      return {buf, kStatusConnectedColor};
    }
    case core::LinkState::failed:
      return {kStatusFailed, kStatusRetryingColor};
    // Shares its text with the failed state; only the colour tells them apart.
    case core::LinkState::ffmpegNotStarted:
      return {kStatusFailed, kStatusFFmpegColor};
    case core::LinkState::stopped:
      break;
  }
  // Numbers that match no state also end here and read as stopped.
  return {kStatusStopped, kStatusStoppedColor};
}

std::string sendStatusText(core::LinkState state, std::string_view activeCodec, int64_t activeBitrate) {
  return statusLine(core::linkStateNumber(state), true, activeCodec, activeBitrate).text;
}

std::string receiveStatusText(core::LinkState state) {
  return statusLine(core::linkStateNumber(state), false, {}, 0).text;
}

bool MeterChangeDetector::changed(core::LinkId link, const MeterValues& now) {
  MeterValues& last = last_[core::linkIndex(link)];
  if (last == now) return false;
  last = now;
  return true;
}

int WheelAccumulator::add(int16_t delta) {
  const int sum = remainder_ + delta;
  // Three deltas of 50 return 0, 0 and 1 and leave 30; a single -150 returns -1 and leaves -30.
  const int steps = sum / kNotch;  // C++ division truncates toward zero
  remainder_ = sum - steps * kNotch;
  return steps;
}

int WheelAccumulator::newTopIndex(int topIndex, int steps) {
  // From index 10, two notches up give 4; from 2, one notch gives -1, which becomes 0. The list's
  // end is not limited here.
  const int top = topIndex - steps * kItemsPerNotch;
  return top < 0 ? 0 : top;
}

}  // namespace ui
