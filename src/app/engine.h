// The engine: every object the links need, made and wired once, for
// whichever front runs it — the headless runner today, the window programs
// next. A front
//   1. constructs it with its runtime directory and its observer,
//   2. starts and stops links with typed requests (directly, or through the
//      window's checks in link_commands.h),
//   3. reads the links' atomics and the meters on its own timer, and
//   4. shuts down by destroying it.
//
// Members are declared in the order they depend on each other, so they go in
// the reverse order, each link before what it uses. Before any of them goes
// the destructor stops every link and closes the native libraries
// (closeNativeAudio, which waits up to 3 s each for the native send and for
// the receive sessions).
#pragma once

#include <filesystem>
#include <memory>

#include "audio/device_catalog.h"
#include "audio/level_meter.h"
#include "audio/wave_in.h"
#include "audio/wave_out.h"
#include "core/config.h"
#include "core/link_events.h"
#include "core/update_notice.h"
#include "receive/receivers.h"
#include "send/ffmpeg_sender.h"
#include "send/send_control.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"

namespace app {

struct EngineOptions {
  // Where opus.dll, srt.dll, FFmpeg and libVLC's "vlc" folder are looked for
  // first (the extracted runtime archive of the window program).
  std::filesystem::path runtimeDir;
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

  const EngineOptions& options() const { return options_; }

  // The links: typed starts (SendControl::start, Receivers::start), stops,
  // and the atomics a front reads.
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

  // "Parar" on every link; waits for nothing.
  void stopAllLinks();

  // The timer's meter expiry with the links' current states.
  void expireStaleMeters(int64_t nowMS);

 private:
  core::LinkEvents& events_;
  const EngineOptions options_;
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
};

}  // namespace app
