// What the status server shows of the links, rendered from the engine's
// snapshots: the JSON of GET /status, the Prometheus text of GET /metrics and
// the ten-minute history the page draws its charts from. Pure functions and
// one locked record; the server never reads a link itself (status_service.h).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/link_id.h"
#include "core/link_snapshot.h"

namespace app {

// The history's length and pace: one sample a second for ten minutes.
inline constexpr int64_t kHistorySampleMS = 1000;
inline constexpr std::size_t kHistorySamples = 600;

// A level of the meters (0 … 1000) in dBFS (−48 … 0).
double levelDBFS(int32_t level);

// What the snapshot does not hold: since when the link has been connected
// this time (0: not connected), as the sampler saw the state change.
struct LinkUptime {
  int64_t connectedSinceMS = 0;
};
using LinkUptimes = std::array<LinkUptime, core::kLinkCount>;

// GET /status: {"program":…,"version":…,"build":N,"time_ms":T,"links":[{…},…]}
// (the fields are listed in README.md).
std::string statusJson(const core::LinkSnapshots& links, const LinkUptimes& uptimes, int64_t nowMS);

// GET /metrics: Prometheus' text exposition format, version 0.0.4.
std::string metricsText(const core::LinkSnapshots& links, const LinkUptimes& uptimes, int64_t nowMS);

// The last ten minutes of every link, a sample a second, oldest first, with
// the uptimes it derives from the states it is shown. Any thread.
class StatusHistory {
 public:
  struct Sample {
    int64_t atMS = 0;
    int32_t state = 0;
    float rmsDBFS = -48;
    float rttMS = -1;       // -1: no SRT sample
    float lostPerSecond = -1;  // packets found missing since the previous sample; -1: unknown
  };

  // One look at the links; the sampler calls it once a second.
  void record(const core::LinkSnapshots& links, int64_t nowMS);
  LinkUptimes uptimes() const;
  // {"period_ms":1000,"links":{"send":{"t":[…],"state":[…],"level":[…],"rtt":[…],"loss":[…]},…}}
  // with null for a missing figure.
  std::string json() const;

 private:
  struct Ring {
    std::array<Sample, kHistorySamples> samples{};
    std::size_t next = 0;   // where the next sample goes
    std::size_t count = 0;  // how many are held
    int64_t lastLost = -1;  // the previous sample's lost count (-1: none)
  };
  mutable std::mutex mu_;
  std::array<Ring, core::kLinkCount> rings_;
  LinkUptimes uptimes_{};
};

}  // namespace app
