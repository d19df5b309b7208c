// The receive links: what a typed start and "Parar" do to a link, the
// state the window shows, and the supervising task of a run that repeats
// receive attempts (a core::LinkRun) until the operator stops the link. The
// window's checks before a start are the app's (app/link_commands.h).
//
// A run lasts from one start to the next stop. Its tasks may still be
// shutting down when the link already belongs to the next run, so every
// change a run makes to its record is made under the link's session lock and
// only while the run is live: its own live flag is still true and the link's
// epoch is still the one it began with (a stop and a start each bump it).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/level_meter.h"
#include "base/task_set.h"
#include "core/link_events.h"
#include "core/link_id.h"
#include "core/link_runner.h"
#include "core/link_state.h"
#include "core/link_values.h"
#include "receive/receive_session.h"
#include "transport/srt_stats.h"

namespace receive {

// The wave output WAVE_MAPPER stands for.
inline constexpr std::uint32_t kWaveMapperDevice = 0xFFFFFFFFu;

// `receiver`: one receive link. Reachable from every thread for the whole
// process; the window thread reads the atomics without the lock.
struct receiver {
  receiver(core::LinkId id, audio::LevelMeter& levels) : id(id), level(levels) {}
  receiver(const receiver&) = delete;
  receiver& operator=(const receiver&) = delete;

  const core::LinkId id;
  std::string activeID;                   // written by start (window thread), under sessionMu
  std::int64_t activeLatencyMS = 0;       // likewise
  std::string lastError;                  // why the last attempt ended; under sessionMu
  std::atomic<std::int64_t> receivedBytes{0};  // only ever grows
  std::atomic<bool> wanted{false};
  std::atomic<core::LinkState> state{core::LinkState::stopped};
  audio::LevelMeter& level;               // rms, peak, updated of this link
  transport::LinkSrtStats srt;            // SRT's figures of the current attempt's socket
  transport::LinkPathStats paths;         // each path's, when the link has two (else empty)
  std::mutex sessionMu;                   // guards session; makes each hook's check-and-act atomic
  LiveFlag session;                       // the current run's live flag; null when stopped
  std::atomic<std::uint64_t> epoch{0};

  // updatePCMLevel on this link's level fields.
  void meter(std::span<const std::uint8_t> pcm);
  void clear();
};

// Everything a receive start needs, each value already checked.
struct ReceiveRequest {
  core::StreamId streamID;
  core::Latency latency;
  // The output list's choice: "Padrão do sistema" (or empty), or a device's
  // list name (audio/output_names.h), looked up again at every attempt.
  std::string output;
};

// `receivers`: the table of the receive links, by link, and the tasks of
// their runs.
class Receivers {
 public:
  Receivers(ReceiveParts parts, audio::Meters& meters, core::LinkEvents& events);
  // Stops every link and joins every task of every run.
  ~Receivers();
  Receivers(const Receivers&) = delete;
  Receivers& operator=(const Receivers&) = delete;

  // A receive link's record (never the send link's).
  receiver& link(core::LinkId id) { return *links_[core::receiveIndex(id)]; }
  const receiver& link(core::LinkId id) const { return *links_[core::receiveIndex(id)]; }

  // `start` of a link, on the window thread: a new run with its own live
  // flag and epoch. False (nothing done) while the link is already wanted.
  bool start(core::LinkId id, const ReceiveRequest& request);
  // `stop` of a link, on the window thread. Waits for nothing.
  void stop(core::LinkId id);

  // Waits until every run's task has ended (after stops); false at the deadline.
  bool waitTasksEnded(base::Deadline deadline);

  ReceiveSessionCounter& sessions() { return parts_.sessions; }
  // Where libVLC is looked for first.
  const std::filesystem::path& runtimeDir() const { return parts_.runtimeDir; }
  // Where the session log is written.
  const std::filesystem::path& logDir() const { return parts_.logDir; }

  // The hooks a run's attempts get, bound to a link, the run's flag and epoch.
  // Public so the epoch rule can be checked on its own.
  ReceiveHooks hooksFor(core::LinkId id, const LiveFlag& live, std::uint64_t epoch);

 private:
  void loop(core::LinkId id, const ReceiveRequest& request, LiveFlag live, std::uint64_t epoch);
  // The run of `live` and `epoch` on link `r`, as its hooks and loop write it.
  core::LinkRun runOf(receiver& r, const LiveFlag& live, std::uint64_t epoch);
  void changed(core::LinkId id) { events_.linkChanged(id); }

  ReceiveParts parts_;
  core::LinkEvents& events_;
  std::array<std::unique_ptr<receiver>, core::kReceiveLinkCount> links_;
  base::TaskSet runs_;  // every run's task; last, so the runs end before the links go
};

}  // namespace receive
