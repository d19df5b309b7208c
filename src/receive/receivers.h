// The two receive links: what a typed start and "Parar" do to a link, the
// state the window shows, and the supervising task of a run that repeats
// receive attempts, 1.5 s apart, until the operator stops the link. The
// window's checks before a start are the app's (app/link_commands.h).
//
// A run lasts from one start to the next stop. Its tasks may still be
// shutting down when the link already belongs to the next run, so every
// change a run makes to its record is made under the link's session lock and
// only while the run is live: its own live flag is still true and the link's
// epoch is still the one it began with (a stop and a start each bump it).
#pragma once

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
#include "core/link_values.h"
#include "receive/receive_session.h"
#include "transport/srt_stats.h"

namespace receive {

enum ReceiveState : int {
  kReceiveStopped = 0,
  kReceiveConnecting = 1,
  kReceiveConnected = 2,
  kReceiveFailed = 3,  // the attempt ended; the next follows after the pause
};

// The pause after a failed attempt, cut short by a stop.
inline constexpr std::chrono::milliseconds kRetryPause{1500};

// The wave output WAVE_MAPPER stands for.
inline constexpr std::uint32_t kWaveMapperDevice = 0xFFFFFFFFu;

// `receiver`: one receive link. Reachable from every thread for the whole
// process; the window thread reads the atomics without the lock.
struct receiver {
  explicit receiver(audio::LevelMeter& levels) : level(levels) {}
  receiver(const receiver&) = delete;
  receiver& operator=(const receiver&) = delete;

  std::string activeID;                   // written by start (window thread)
  std::atomic<std::int64_t> receivedBytes{0};  // only ever grows
  std::atomic<bool> wanted{false};
  std::atomic<std::int32_t> state{kReceiveStopped};
  audio::LevelMeter& level;               // rms, peak, updated of this link
  transport::LinkSrtStats srt;            // SRT's figures of the current attempt's socket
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

// `receivers`: the fixed table of the two links (entry 0 is receive link 1)
// and the tasks of their runs.
class Receivers {
 public:
  Receivers(ReceiveParts parts, audio::Meters& meters, core::LinkEvents& events);
  // Stops both links and joins every task of every run.
  ~Receivers();
  Receivers(const Receivers&) = delete;
  Receivers& operator=(const Receivers&) = delete;

  static constexpr int kLinks = 2;
  receiver& link(int index) { return *links_[index]; }
  const receiver& link(int index) const { return *links_[index]; }

  // `start` of a link, on the window thread: a new run with its own live
  // flag and epoch. False (nothing done) while the link is already wanted.
  bool start(int index, const ReceiveRequest& request);
  // `stop` of a link, on the window thread. Waits for nothing.
  void stop(int index);

  // Waits until every run's task has ended (after stops); false at the deadline.
  bool waitTasksEnded(base::Deadline deadline);

  ReceiveSessionCounter& sessions() { return parts_.sessions; }
  // Where libVLC is looked for first.
  const std::filesystem::path& runtimeDir() const { return parts_.runtimeDir; }
  // Where the session log is written.
  const std::filesystem::path& logDir() const { return parts_.logDir; }

  // The hooks a run's attempts get, bound to a link, the run's flag and epoch.
  // Public so the epoch rule can be checked on its own.
  ReceiveHooks hooksFor(int index, const LiveFlag& live, std::uint64_t epoch);

 private:
  void loop(int index, const ReceiveRequest& request, LiveFlag live, std::uint64_t epoch);
  // Runs `act` under the link's session lock if the run is still live.
  template <class Act>
  bool ifLive(receiver& r, const LiveFlag& live, std::uint64_t epoch, Act&& act);
  static bool isLive(const receiver& r, const LiveFlag& live, std::uint64_t epoch);
  void changed(int index) { events_.linkChanged(core::receiveLink(index)); }

  ReceiveParts parts_;
  core::LinkEvents& events_;
  std::unique_ptr<receiver> links_[kLinks];
  base::TaskSet runs_;  // every run's task; last, so the runs end before the links go
};

}  // namespace receive
