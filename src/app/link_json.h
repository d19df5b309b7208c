// The links as JSON objects, one line each: divadir-cli's events (see
// cli_main.cpp for the lines) and whatever else reports the links the same
// way. Built from the engine's snapshots; texts are escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/link_id.h"
#include "core/link_snapshot.h"

namespace app {

// The link's event name (core::LinkNames): "send", "receive1", "receive2".
const char* linkEventName(core::LinkId link);

// `s` as a JSON string, quotes included.
std::string jsonString(std::string_view s);

// {"event":"state","link":…,"state":N,"text":…[,"error":…]}: "error", the
// link's last error, only when one is given (a failed attempt's cause).
std::string linkStateJson(core::LinkId link, int state, std::string_view text, std::string_view error = {});
// {"event":"stats","link":…,"state":N,"rms":R,"peak":P,"bytes":B,"kbps":K[,"srt":{…}][,"paths":[…]]}
// "paths" only for a link with two: per path {"path":"a"|"b","up":…,
// ["rtt":…,"lost":…,"retransmitted":…,"dropped":…,] "first":N,"duplicate":M},
// the SRT figures while the path has a fresh sample; "first" counts the
// messages a send path sent, or those a receive path delivered first, and
// "duplicate" the later copies a receive link dropped.
std::string linkStatsJson(const core::LinkSnapshot& s, double kbps);
// {"event":"dead_air","link":…,"active":true|false,"seconds":S,"text":…}
std::string deadAirJson(core::LinkId link, bool started, int64_t seconds);

}  // namespace app
