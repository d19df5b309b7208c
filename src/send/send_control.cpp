#include "send/send_control.h"

#include <cstdio>

#include "base/text.h"
#include "core/session_log.h"

namespace send {

std::string sendStatusText(int state, const std::string& codec, int64_t bitrate) {
  switch (state) {
    case kSendConnecting:
      return kConnectingText;
    case kSendConnected: {
      std::string upper = codec;
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      char buf[160];
      std::snprintf(buf, sizeof buf, "DI VADIR CONECTADO · %s %lld kbps", upper.c_str(),
                    static_cast<long long>(bitrate));
      return buf;
    }
    case kSendFailed:
    case kSendFFmpegNotStarted:
      return kFailedText;
    default:
      return kStoppedText;
  }
}

SendControl::SendControl(transport::NativeAudio& native, transport::AudioServer& server,
                         audio::WaveInDriver& waveIn, audio::Meters& meters, core::LinkEvents& events,
                         std::filesystem::path logDir)
    : SendLink(meters, events), parts_{native, server, waveIn, *this}, logDir_(std::move(logDir)) {}

SendControl::~SendControl() {
  cancelNativeSend();
  tasks_.stopAndJoin();
}

StartResult SendControl::startSendFromUI(const SendWindowValues& values, core::GlobalConfig& config) {
  const std::string input = values.input.value_or("");
  const std::string sendID = base::trimSpace(values.window.sendID);
  const std::string recvID = base::trimSpace(values.window.recvID);
  const std::string recvID2 = base::trimSpace(values.window.recvID2);

  if (sendID.empty()) return {StartOutcome::openSettings, {}};
  if (input.empty() || !values.inputsReady || values.inputNames.empty()) {
    return {StartOutcome::message, kWaitInputsText};
  }
  if ((!recvID.empty() && recvID == sendID) || recvID2 == sendID) {
    return {StartOutcome::message, kDistinctIDsText};
  }

  config.saveFromWindow(values.window);

  if (active.exchange(1) == 1) return {StartOutcome::alreadyRunning, {}};
  changed();  // the window's buttons follow the send-active flag

  const core::config& cfg = config.get();
  activeSendID = sendID;
  activeBitrate = core::normalizedBitrate(cfg);
  activeCodec = core::normalizedCodec(cfg);
  const int64_t latency = core::normalizedLatency(cfg);

  if (activeCodec == "opus") {
    startNativeSend(input, sendID, activeBitrate, latency);
  } else if (aacStarter_) {
    aacStarter_(input, sendID, activeBitrate, latency);
  }
  return {StartOutcome::started, {}};
}

void SendControl::stopSend() {
  {
    // Under the stop lock, so a native task that is just writing its state
    // or feeding the meter either finishes before these stores or sees its
    // token cancelled and writes nothing.
    std::lock_guard lock(stopMu);
    cancelNativeSend();
    active.store(0);
    meters.send.clear();
    state.store(kSendStopped);
  }
  if (aacStopper_) aacStopper_();
  changed();
}

bool SendControl::setTaskState(const std::stop_token& token, int s, bool clearMeter) {
  {
    std::lock_guard lock(stopMu);
    if (token.stop_requested()) return false;
    if (clearMeter) meters.send.clear();
    state.store(s);
  }
  changed();
  return true;
}

void SendControl::startNativeSend(const std::string& input, const std::string& sendID, int64_t bitrate,
                                  int64_t latencyMS) {
  std::lock_guard lock(nativeMu_);
  if (nativeCancel_) nativeCancel_->request_stop();
  NativeSessionArgs args{input, sendID, bitrate, latencyMS};
  const base::TaskSet::Task task = tasks_.start(
      [this, earlier = tasks_.endedSignals(), args = std::move(args)](std::stop_token token) mutable {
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

  for (;;) {
    if (!setTaskState(token, kSendConnecting, false)) return;

    base::Error err = nativeOpusSession(token, args, parts_);
    if (token.stop_requested()) return;

    if (auto log = core::openLogIn(logDir_)) {
      log.printf("Envio Opus nativo: %s\n", err.text.c_str());
    }
    if (!setTaskState(token, kSendFailed, true)) return;

    if (!base::sleepFor(token, kRetryPause)) return;
  }
}

}  // namespace send
