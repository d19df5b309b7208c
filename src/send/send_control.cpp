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
                         audio::WaveInDriver& waveIn, audio::Meters& meters, ui::Poster& poster,
                         std::filesystem::path logDir)
    : parts_{native, server, waveIn, meters, state, stopMu_, sentBytes, poster},
      native_(native),
      meters_(meters),
      poster_(poster),
      logDir_(std::move(logDir)) {}

SendControl::~SendControl() {
  std::vector<NativeTask> tasks;
  {
    std::lock_guard lock(nativeMu_);
    if (nativeCancel_) nativeCancel_->request_stop();
    nativeCancel_.reset();
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    t.thread.request_stop();
    t.thread.join();
  }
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
  poster_.refresh();  // the window's buttons follow the send-active flag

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
    std::lock_guard lock(stopMu_);
    cancelNativeSend();
    active.store(0);
    meters_.send.clear();
    state.store(kSendStopped);
  }
  if (aacStopper_) aacStopper_();
  poster_.refresh();
}

bool SendControl::setTaskState(const std::stop_token& token, int s, bool clearMeter) {
  {
    std::lock_guard lock(stopMu_);
    if (token.stop_requested()) return false;
    if (clearMeter) meters_.send.clear();
    state.store(s);
  }
  poster_.refresh();
  return true;
}

void SendControl::reapFinishedLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->ended->isClosed()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void SendControl::startNativeSend(const std::string& input, const std::string& sendID, int64_t bitrate,
                                  int64_t latencyMS) {
  std::lock_guard lock(nativeMu_);
  if (nativeCancel_) nativeCancel_->request_stop();
  std::shared_ptr<base::Signal> earlier = nativeEnded_;
  auto ended = std::make_shared<base::Signal>();
  nativeEnded_ = ended;
  reapFinishedLocked();

  NativeSessionArgs args{input, sendID, bitrate, latencyMS};
  std::jthread thread([this, ended, earlier, args = std::move(args)](std::stop_token token) mutable {
    nativeSendTask(token, ended, earlier, std::move(args));
  });
  nativeCancel_ = thread.get_stop_source();
  tasks_.push_back(NativeTask{ended, std::move(thread)});
}

void SendControl::cancelNativeSend() {
  std::lock_guard lock(nativeMu_);
  if (nativeCancel_) nativeCancel_->request_stop();
  nativeCancel_.reset();
}

bool SendControl::waitNativeSendEnded(base::Deadline deadline) {
  std::shared_ptr<base::Signal> ended;
  {
    std::lock_guard lock(nativeMu_);
    ended = nativeEnded_;
  }
  return !ended || ended->wait(deadline);
}

void SendControl::nativeSendTask(std::stop_token token, std::shared_ptr<base::Signal> ended,
                                 std::shared_ptr<base::Signal> earlier, NativeSessionArgs args) {
  struct SignalOnExit {
    base::Signal& s;
    ~SignalOnExit() { s.close(); }
  } signalOnExit{*ended};

  // Two sessions never overlap: wait until the previous one let go of the
  // socket and the capture device.
  if (earlier && !earlier->wait(token)) return;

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
