#include "app/engine.h"

#include <utility>

#include "platform/child_process.h"

namespace app {

Engine::Engine(EngineOptions options, core::LinkEvents& events)
    : events_(events),
      options_(std::move(options)),
      updateNotices_([this] { events_.updateNoticeWaiting(); }),
      waveIn_(audio::systemWaveIn()),
      waveOut_(audio::systemWaveOut()),
      server_(options_.server),
      native_(transport::nativeLibraryFiles(options_.runtimeDir)),
      devices_(events_, *waveIn_, *waveOut_, platform::ffmpegProgram(options_.runtimeDir), options_.logDir),
      send_(native_, server_, *waveIn_, meters_, events_, options_.logDir),
      ffmpegSender_(send::FFmpegSendParts{send_, options_.logDir, platform::ffmpegProgram(options_.runtimeDir),
                                          [this](core::Latency latency) { return server_.srtSenderURL(latency); }}),
      receivers_(receive::ReceiveParts{native_, server_, *waveOut_, receiveSessions_, options_.logDir,
                                       options_.runtimeDir},
                 meters_, events_) {
  send::wireFFmpegSender(send_, ffmpegSender_);
}

Engine::~Engine() {
  stopAllLinks();
  // closeNativeAudio: libsrt and libopus go only once the native send and
  // every receive session have let go of them.
  native_.close(transport::NativeLinks{
      [this] { send_.cancelNativeSend(); },
      [this](base::Deadline d) { return send_.waitNativeSendEnded(d); },
      [this](base::Deadline d) { return receiveSessions_.waitIdle(d); },
  });
}

void Engine::stopAllLinks() {
  send_.stopSend();
  for (int k = 0; k < receive::Receivers::kLinks; ++k) receivers_.stop(k);
}

void Engine::expireStaleMeters(int64_t nowMS) {
  audio::expireStaleMeters(meters_,
                           audio::LinkStates{send_.state.load(), receivers_.link(0).state.load(),
                                             receivers_.link(1).state.load()},
                           nowMS);
}

}  // namespace app
