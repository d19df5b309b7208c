// The two receive links: what "Conectar IP" and "Parar" do to a link, the
// state the window shows, and the supervising task of a run that repeats
// receive attempts, 1.5 s apart, until the operator stops the link.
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
#include "core/config.h"
#include "core/link_events.h"
#include "receive/receive_session.h"

namespace receive {

enum ReceiveState : int {
  kReceiveStopped = 0,
  kReceiveConnecting = 1,
  kReceiveConnected = 2,
  kReceiveFailed = 3,  // the attempt ended; the next follows after the pause
};

inline constexpr const char* kReceiveStoppedText = "Parado";
inline constexpr const char* kReceiveConnectingText = "Conectando...";
inline constexpr const char* kReceiveConnectedText = "DI VADIR CONECTADO";
inline constexpr const char* kReceiveFailedText = "Falha ao conectar, entre em contato com o suporte.";
inline constexpr const char* kDistinctIDsText = "Use IDs diferentes para envio e retorno.";
inline constexpr const char* kWaitOutputsText = "Aguarde a listagem das saídas de áudio.";

// The pause after a failed attempt: 15 steps of 100 ms, cut short by a stop.
inline constexpr int kRetryPauseSteps = 15;
inline constexpr std::chrono::milliseconds kRetryPauseStep{100};

// The wave output WAVE_MAPPER stands for.
inline constexpr std::uint32_t kWaveMapperDevice = 0xFFFFFFFFu;

std::string receiveStatusText(int state);

// The output list position as a wave device: 0 (or none, −1) is "Padrão do
// sistema", the system's default; the entries after it are the devices in
// order.
std::uint32_t waveDeviceForPosition(int position);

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
  std::mutex sessionMu;                   // guards session; makes each hook's check-and-act atomic
  LiveFlag session;                       // the current run's live flag; null when stopped
  std::atomic<std::uint64_t> epoch{0};

  // updatePCMLevel on this link's level fields.
  void meter(std::span<const std::uint8_t> pcm);
  void clear();
};

// What "Conectar IP" of a receive link reads from the window.
struct ReceiveWindowValues {
  std::string streamID;      // the link's ID field, as typed
  std::string sendID;        // the send ID field, as typed
  int outputPosition = -1;   // selected position of the link's output list; −1 none
  bool outputsReady = false; // the output lists hold scanned names
  core::WindowValues window;  // everything a configuration save takes
};

enum class ReceiveStartOutcome {
  openSettings,    // no stream ID: the settings window opens, nothing else
  message,         // refused with a message box
  alreadyRunning,  // configuration saved, nothing else changed
  started,
};

struct ReceiveStartResult {
  ReceiveStartOutcome outcome = ReceiveStartOutcome::started;
  std::string message;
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

  // `start` of a link, on the window thread.
  ReceiveStartResult start(int index, const ReceiveWindowValues& values, core::GlobalConfig& config);
  // `stop` of a link, on the window thread. Waits for nothing.
  void stop(int index);

  // Waits until every run's task has ended (after stops); false at the deadline.
  bool waitTasksEnded(base::Deadline deadline);

  ReceiveSessionCounter& sessions() { return parts_.sessions; }

  // The hooks a run's attempts get, bound to a link, the run's flag and epoch.
  // Public so the epoch rule can be checked on its own.
  ReceiveHooks hooksFor(int index, const LiveFlag& live, std::uint64_t epoch);

 private:
  void loop(int index, std::string streamID, int outputPosition, LiveFlag live, std::uint64_t epoch,
            std::int64_t latencyMS);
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
