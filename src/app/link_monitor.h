// What the engine watches on every link besides its state: SRT's own
// figures, written to the session log once a minute, and the dead-air alarm
// (a connected link whose audio stays at the meter's silence for the
// configured time), written to the session log and reported through
// core::LinkEvents::deadAir when it starts and when it ends.
//
// One task, owned by the engine, wakes every kMonitorTickMS while a link is
// connected (or an alarm is on) and sleeps otherwise until the engine says a
// link changed; it only reads the links' snapshots (state, meter, latest SRT
// sample), and never touches a socket.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/level_meter.h"
#include "core/link_events.h"
#include "core/link_id.h"
#include "core/link_snapshot.h"
#include "transport/srt_stats.h"

namespace app {

inline constexpr int64_t kMonitorTickMS = 250;
inline constexpr int64_t kStatsLogPeriodMS = 60'000;

// The dead-air rule for one link, without a clock or a thread of its own.
class DeadAirWatch {
 public:
  enum class Change { none, started, ended, endedDisconnected };

  // One look at the link at `nowMS`: `limitMS` the configured time (0 off),
  // `connected` whether it is connected, `updated` and `silentSince` its
  // meter's fields. A connected link is silent while its meter says so, and
  // also while nothing feeds the meter at all (a playback handing over no
  // audio is dead air too).
  Change step(int64_t nowMS, int64_t limitMS, bool connected, int64_t updated, int64_t silentSince);

  bool alarmOn() const { return on_; }
  // Whole seconds the current silence has lasted at `nowMS` (0 when none).
  int64_t silentSeconds(int64_t nowMS) const { return quietSince_ == 0 ? 0 : (nowMS - quietSince_) / 1000; }
  int64_t quietSince() const { return quietSince_; }  // ms; 0 while not silent

 private:
  int64_t quietSince_ = 0;  // ms; 0 while not silent
  bool on_ = false;
};

// The link's name in log lines (core::LinkNames): "envio", "recepção 1",
// "recepção 2".
const char* linkLogName(core::LinkId link);

// The session log lines (Brazilian Portuguese, decimal comma).
std::string srtStatsLogLine(core::LinkId link, const transport::SrtStats& s);
// One path of a link with two, once a minute beside the link's own line.
std::string pathStatsLogLine(core::LinkId link, const core::PathSnapshot& p);
std::string deadAirLogLine(core::LinkId link, DeadAirWatch::Change change, int64_t seconds);

// How the monitor reads a link at `nowMS`: its snapshot (the dead-air fields
// are the monitor's own and not read).
using LinkReader = std::function<core::LinkSnapshot(core::LinkId link, int64_t nowMS)>;

// A link's dead-air alarm as the snapshots show it.
struct DeadAirReading {
  bool on = false;
  int64_t seconds = 0;  // how long the current silence has lasted
};

class LinkMonitor {
 public:
  LinkMonitor(std::filesystem::path logDir, core::LinkEvents& events, LinkReader read);
  // Stops and joins the task.
  ~LinkMonitor();
  LinkMonitor(const LinkMonitor&) = delete;
  LinkMonitor& operator=(const LinkMonitor&) = delete;

  // A link's state changed: the task looks at once, and wakes on its tick
  // again while a link is connected. Any thread; returns at once.
  void linkChanged();

  // The dead-air time from the settings (core::deadAirSecondsOf); 0 off.
  void setDeadAirSeconds(int64_t seconds) { deadAirMS_.store(seconds * 1000); }
  int64_t deadAirSeconds() const { return deadAirMS_.load() / 1000; }

  // The link's alarm as of the last look; any thread.
  DeadAirReading deadAir(core::LinkId link, int64_t nowMS) const;

 private:
  void run(std::stop_token stop);
  void tick(int64_t nowMS);
  // Whether the next tick has work: a link connected or an alarm still on.
  bool watching() const;

  const std::filesystem::path logDir_;
  core::LinkEvents& events_;
  const LinkReader read_;
  std::array<DeadAirWatch, core::kLinkCount> watches_;  // the task's own
  // What deadAir() reads of the watches, written by the task after each look.
  std::array<std::atomic<bool>, core::kLinkCount> alarmOn_{};
  std::array<std::atomic<int64_t>, core::kLinkCount> quietSinceMS_{};
  std::atomic<int64_t> deadAirMS_{0};
  int64_t nextStatsLogMS_ = 0;
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool changed_ = false;  // under mu_: linkChanged() since the last look
  std::jthread task_;  // last: started once everything above exists
};

}  // namespace app
