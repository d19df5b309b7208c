#include "send/send_control.h"

#include "platform/thread.h"


namespace send {

SendControl::SendControl(transport::NativeAudio& native, transport::AudioServer& server,
                         audio::WaveInDriver& waveIn, audio::Meters& meters, core::LinkEvents& events,
                         std::filesystem::path logDir)
    : SendLink(meters, events), parts_{native, server, waveIn, *this, logDir}, logDir_(std::move(logDir)) {}

SendControl::~SendControl() {
  cancelNativeSend();
  tasks_.stopAndJoin();
}

bool SendControl::start(const SendRequest& request) {
  if (active.exchange(1) == 1) return false;
  changed();  // the window's buttons follow the send-active flag

  {
    std::lock_guard lock(stopMu);
    activeSendID = request.sendID.text();
    activeBitrate = request.bitrate.kbps();
    activeCodec = std::string(request.codec.name());
    activeLatencyMS = request.latency.ms();
    lastError.clear();
  }
  if (request.codec.info().sender == core::CodecSender::nativeOpus) {
    if (aacStopAll_) aacStopAll_();
    startNativeSend(request);
  } else {
    // The native task is told to stop here; the AAC loop waits for it.
    cancelNativeSend();
    if (aacStarter_) aacStarter_(request);
  }
  return true;
}

void SendControl::stopSend() {
  {
    // Under the stop lock, so a native task that is just writing its state
    // either finishes before these stores or sees its token cancelled and
    // writes nothing.
    std::lock_guard lock(stopMu);
    cancelNativeSend();
    // The native session feeds the meter without this lock
    // (audio::meterUnlessStopped): this clear must come after the fence.
    audio::fenceAfterStop();
    active.store(0);
    meters[core::LinkId::send].clear();
    state.store(core::LinkState::stopped);
  }
  if (aacStopper_) aacStopper_();
  changed();
}

void SendControl::startNativeSend(const SendRequest& request) {
  std::lock_guard lock(nativeMu_);
  if (nativeCancel_) nativeCancel_->request_stop();
  NativeSessionArgs args{request.input, request.sendID, request.bitrate, request.latency};
  // Every earlier send loop, native or AAC, lets go first.
  Signals earlier = tasks_.endedSignals();
  if (aacEnded_) {
    for (auto& s : aacEnded_()) earlier.push_back(std::move(s));
  }
  const base::TaskSet::Task task = tasks_.start(
      [this, earlier = std::move(earlier), args = std::move(args)](std::stop_token token) mutable {
        nativeSendTask(token, earlier, std::move(args));
      });
  nativeCancel_ = task.stop;
}

void SendControl::cancelNativeSend() {
  std::lock_guard lock(nativeMu_);
  if (nativeCancel_) nativeCancel_->request_stop();
  nativeCancel_.reset();
}

bool SendControl::waitNativeSendEnded(base::Deadline deadline) {
  // Every task, not only the newest: a newer one stopped while it waited for
  // an older one has ended before the older one has.
  return tasks_.waitEnded(deadline);
}

void SendControl::nativeSendTask(std::stop_token token, const std::vector<std::shared_ptr<base::Signal>>& earlier,
                                 NativeSessionArgs args) {
  // Two sessions never overlap: wait until the previous ones let go of the
  // socket and the capture device.
  if (!base::waitAll(earlier, token)) return;

  // This thread captures and encodes: it must get the processor every 20 ms.
  // What it got is not logged here: a send link that connects writes
  // nothing to the session log (the receive playback says it, once per
  // process, for every audio thread).
  platform::nameThisThread("dv-capture");
  (void)platform::raiseThisAudioThread();

  // The task's writes land only while its token runs, under stopMu, so a
  // task being stopped never overwrites the stopped state stopSend wrote.
  core::LinkRun run(
      record(), [&token] { return !token.stop_requested(); },
      [&token](std::chrono::milliseconds pause) { return base::sleepFor(token, pause); });
  run.run({logDir_, kNativeSendLogPrefix, {}, [this] { meters[core::LinkId::send].clear(); }},
          [&]() -> std::optional<core::AttemptEnd> {
            const base::Error err = nativeOpusSession(token, args, parts_);
            if (token.stop_requested()) return std::nullopt;
            return core::AttemptEnd{core::LinkState::failed, err.text};
          });
}

}  // namespace send
