// One link as every front sees it at one moment: the window's timer, the
// headless runner's JSON events and the log monitor all read these, taken
// by the engine under the link's lock, instead of reading the link's
// fields one by one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/link_id.h"
#include "core/link_state.h"

namespace core {

// One sample of SRT's own figures of a link's socket. Counts are totals since
// the socket connected.
struct SrtStats {
  int64_t takenMS = 0;     // ms since 1970-01-01 UTC
  double rttMS = 0;        // smoothed round-trip time
  double sendKbps = 0;     // data sent (retransmissions included) since the last sample
  double recvKbps = 0;     // data received since the last sample
  int64_t lost = 0;        // packets found missing (sender: reported lost by the peer)
  int64_t retransmitted = 0;
  int64_t dropped = 0;     // packets given up as too late to play (or to send)
  int32_t recvBufferMS = 0;       // audio waiting in libsrt's receive buffer
  int32_t recvBufferPackets = 0;
};

// A link's meter at the moment of the snapshot.
struct LinkLevels {
  int32_t rms = 0;
  int32_t peak = 0;
  int64_t updatedMS = 0;      // when the meter was last fed (0: never)
  int64_t silentSinceMS = 0;  // since when it has been silent (0: not silent)
};

struct LinkSnapshot {
  LinkId link = LinkId::send;
  LinkState state = LinkState::stopped;
  // The send-active flag of the send link, `wanted` of a receive link: the
  // operator started it and has not stopped it.
  bool active = false;
  // The stream ID the link was last started with (empty before its first start).
  std::string id;
  // The send link's codec and bit rate as last started (empty, 0 for a receive link).
  std::string codec;
  int64_t bitrateKbps = 0;
  int64_t latencyMS = 0;  // as last started
  LinkLevels levels;
  int64_t bytes = 0;      // sent or received since the program started; only grows
  // The send link's capture overruns (sound lost because the capture was
  // not read in time) since the program started; 0 for a receive link.
  int64_t overruns = 0;
  std::optional<SrtStats> srt;  // the latest fresh sample, while there is one
  bool deadAir = false;         // the dead-air alarm is on
  int64_t deadAirSeconds = 0;   // how long the current silence has lasted
  std::string lastError;        // why the last attempt ended (empty: none, or it just ended)
};

// Every link's snapshot, by link.
struct LinkSnapshots {
  std::array<LinkSnapshot, kLinkCount> links;

  LinkSnapshot& operator[](LinkId link) { return links[linkIndex(link)]; }
  const LinkSnapshot& operator[](LinkId link) const { return links[linkIndex(link)]; }
};

}  // namespace core
