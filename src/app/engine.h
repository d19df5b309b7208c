// The engine: every object the links need, made and wired once, for
// whichever front runs it — the headless runner today, the window programs
// next. A front
//   1. constructs it with its runtime directory and its observer,
//   2. starts and stops links with typed requests (directly, or through the
//      window's checks in link_commands.h),
//   3. reads the links' snapshots (snapshot, snapshots) on its own timer, and
//   4. shuts down by destroying it.
//
// Members are declared in the order they depend on each other, so they go in
// the reverse order, each link before what it uses. Before any of them goes
// the destructor stops every link, closes the native libraries
// (closeNativeAudio, which waits up to 3 s each for the native send and for
// the receive sessions) and waits up to kTaskEndWait more for every task of
// the links. A task that is still running then (a wave output or a library
// call that never returns) is not waited for: the engine writes a line to
// the session log and ends the process with kStuckExitCode, since freeing
// what such a task still uses would be worse than leaving. That is the last
// resort; every wait on the way there is bounded.
#pragma once

#include <filesystem>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/link_monitor.h"
#include "audio/device_catalog.h"
#include "audio/level_meter.h"
#include "audio/wave_in.h"
#include "audio/wave_out.h"
#include "core/config.h"
#include "core/link_events.h"
#include "core/link_snapshot.h"
#include "core/update_notice.h"
#include "receive/receivers.h"
#include "send/ffmpeg_sender.h"
#include "send/send_control.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"

namespace app {

// The exit code of a shutdown that had to leave tasks running.
inline constexpr int kStuckExitCode = 3;
inline constexpr std::chrono::seconds kTaskEndWait{5};

struct EngineOptions {
  // Where opus.dll, srt.dll, FFmpeg and libVLC's "vlc" folder are looked for
  // first: the extracted runtime archive of the window program, the
  // program's own folder for the headless runner. Empty: the program's own
  // folder. Made absolute either way, so that no library or program is ever
  // looked up by a bare name (the current directory must not choose them).
  std::filesystem::path runtimeDir;
  // The runtime directory was made for this run (the window program's
  // extracted archive), and the front removes it once the engine is gone.
  // When a stuck task makes the engine end the process instead, the engine
  // removes it itself first, where removing files a task still uses cannot
  // harm that task (platform::removingFilesInUseIsHarmless); elsewhere it
  // stays, as a folder the engine was merely pointed at always does.
  bool ownsRuntimeDir = false;
  // Where divadir.log is written.
  std::filesystem::path logDir = core::configDir();
  // The audio server; the build's unless a front (or a test) says otherwise.
  transport::AudioServerSettings server = transport::AudioServerSettings::fromBuild();
};

class Engine {
 public:
  Engine(EngineOptions options, core::LinkEvents& events);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The options as the engine uses them (runtimeDir absolute).
  const EngineOptions& options() const { return options_; }

  // The links: typed starts (SendControl::start, Receivers::start) and stops.
  send::SendControl& send() { return send_; }
  receive::Receivers& receivers() { return receivers_; }
  // The device scans (run them on tasks of the front's own) and their lists.
  audio::DeviceCatalog& devices() { return devices_; }
  audio::WaveInDriver& waveIn() { return *waveIn_; }
  audio::WaveOutDriver& waveOut() { return *waveOut_; }
  audio::Meters& meters() { return meters_; }
  // Notices of the update tasks; each one queued is reported as
  // LinkEvents::updateNoticeWaiting.
  core::UpdateNoticeQueue& updateNotices() { return updateNotices_; }

  // A link as every front reads it: its state, values, meter, counter and
  // SRT sample, taken together under the link's lock, with the monitor's
  // dead-air alarm. `nowMS` (base::unixMillis()) decides whether the SRT
  // sample is still fresh.
  core::LinkSnapshot snapshot(core::LinkId link, int64_t nowMS);
  core::LinkSnapshots snapshots(int64_t nowMS);

  // "Parar" on every link; waits for nothing.
  void stopAllLinks();

  // The dead-air time of the settings (core::deadAirSecondsOf); 0 is off.
  // The front sets it after loading config.ini and after every change.
  void setDeadAirSeconds(int64_t seconds) { monitor_.setDeadAirSeconds(seconds); }

  // The links' encryption (core::linkSecretOf; nullopt: none), set by the
  // front like the dead-air time. Every link's next connection uses it: the
  // native sender's and the receive links' SRT sockets, and the AAC sender.
  void setLinkSecret(std::optional<core::LinkSecret> secret) { server_.setLinkSecret(std::move(secret)); }
  // The links' second path and source addresses (core::linkPathsOf), set
  // like the secret; every link's next connection uses them.
  void setLinkPaths(core::LinkPaths paths) { server_.setLinkPaths(std::move(paths)); }

  // The timer's meter expiry with the links' current states.
  void expireStaleMeters(int64_t nowMS);

  // The shutdown the destructor does: stop every link, close the native
  // libraries, wait for every task (all waits bounded). True when every
  // task has ended; false when some are still running, which the
  // destructor then answers with the log line and kStuckExitCode. Runs once;
  // later calls return the first answer.
  bool shutdown();

 private:
  // The front's events, and the link monitor told of every link change on
  // the way (it sleeps while no link is connected).
  class MonitoredEvents final : public core::LinkEvents {
   public:
    explicit MonitoredEvents(core::LinkEvents& front) : front_(front) {}
    // Null stops the telling; a call in progress ends first.
    void tell(LinkMonitor* monitor) {
      std::lock_guard lock(mu_);
      monitor_ = monitor;
    }
    void linkChanged(core::LinkId link) override {
      {
        std::lock_guard lock(mu_);
        if (monitor_ != nullptr) monitor_->linkChanged();
      }
      front_.linkChanged(link);
    }
    void inputsScanned() override { front_.inputsScanned(); }
    void outputsScanned() override { front_.outputsScanned(); }
    void updateNoticeWaiting() override { front_.updateNoticeWaiting(); }
    void deadAir(core::LinkId link, bool started, std::int64_t seconds) override {
      front_.deadAir(link, started, seconds);
    }

   private:
    core::LinkEvents& front_;
    std::mutex mu_;
    LinkMonitor* monitor_ = nullptr;
  };

  // The snapshot without the dead-air fields: what the monitor reads.
  core::LinkSnapshot linkSnapshot(core::LinkId link, int64_t nowMS);

  core::LinkEvents& events_;
  MonitoredEvents linkEvents_{events_};
  const EngineOptions options_;
  std::optional<bool> shutDown_;  // shutdown()'s answer once it ran
  std::string stuck_;             // what did not end, for the log
  core::UpdateNoticeQueue updateNotices_;
  audio::Meters meters_;
  std::unique_ptr<audio::WaveInDriver> waveIn_;
  std::unique_ptr<audio::WaveOutDriver> waveOut_;
  transport::AudioServer server_;
  transport::NativeAudio native_;
  audio::DeviceCatalog devices_;
  send::SendControl send_;
  send::FFmpegSender ffmpegSender_;  // after the control: ends the AAC loop before the control goes
  receive::ReceiveSessionCounter receiveSessions_;
  receive::Receivers receivers_;
  LinkMonitor monitor_;  // last: it reads every link, so it goes first
};

}  // namespace app
