// One link as every front sees it at one moment: the window's timer, the
// headless runner's JSON events and the log monitor all read these, taken
// by the engine under the link's lock, instead of reading the link's
// fields one by one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/link_id.h"
#include "core/link_paths.h"
#include "core/link_state.h"
#include "core/srt_figures.h"

namespace core {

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
  // Each path of a link with two (config.ini's server_b), path A first;
  // empty for a link with one, which every front then shows as before.
  std::vector<PathSnapshot> paths;
};

// Every link's snapshot, by link.
struct LinkSnapshots {
  std::array<LinkSnapshot, kLinkCount> links;

  LinkSnapshot& operator[](LinkId link) { return links[linkIndex(link)]; }
  const LinkSnapshot& operator[](LinkId link) const { return links[linkIndex(link)]; }
};

}  // namespace core
