// The send link's switch: the typed start and its routing by codec, the
// retrying native send task (a core::LinkRun), and the stop. The window's checks before a start are the app's
// (app/link_commands.h); this starts what it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/signal.h"
#include "base/task_set.h"
#include "core/link_values.h"
#include "send/native_opus_session.h"
#include "send/send_link.h"

namespace send {

// Everything a send start needs, each value already checked.
struct SendRequest {
  std::string input;  // the input list's text
  core::StreamId sendID;
  core::Codec codec;
  core::Bitrate bitrate;
  core::Latency latency;
};

class SendControl : public SendLink {
 public:
  // The AAC path (the FFmpeg sender) is plugged in by its owner; without it
  // a start with the AAC codec only sets the flag and the active values.
  using AacStarter = std::function<void(const SendRequest& request)>;

  SendControl(transport::NativeAudio& native, transport::AudioServer& server,
              audio::WaveInDriver& waveIn, audio::Meters& meters, core::LinkEvents& events,
              std::filesystem::path logDir);
  // Cancels the native send task and waits for every task it started.
  ~SendControl();
  SendControl(const SendControl&) = delete;
  SendControl& operator=(const SendControl&) = delete;

  void setAacStarter(AacStarter starter) { aacStarter_ = std::move(starter); }
  // stopSend's step for the AAC path: end the current FFmpeg sender under
  // the send process lock (send::FFmpegSender::stopCurrent).
  void setAacStopper(std::function<void()> stopper) { aacStopper_ = std::move(stopper); }
  // What a native start needs of the AAC path: tell every send loop to end
  // (ending its process), and the loops' ended signals, which the new
  // native task waits for before it opens anything. One send loop runs at a
  // time whatever the codec: an AAC loop still in its retry pause would
  // otherwise wake beside the native session and run FFmpeg next to it.
  using Signals = std::vector<std::shared_ptr<base::Signal>>;
  void setAacLoops(std::function<void()> stopAll, std::function<Signals()> ended) {
    aacStopAll_ = std::move(stopAll);
    aacEnded_ = std::move(ended);
  }

  // The start by codec, on the window thread: sets the send-active flag and
  // the values of the start (SendLink) and starts the codec's sender. False (nothing done)
  // while the link is already active.
  bool start(const SendRequest& request);

  // `stopSend`, on the window thread. Waits for nothing.
  void stopSend();

  // `startNativeSend`: starts a native send task, replacing any earlier one;
  // the new task waits for the earlier ones to end before it opens anything.
  void startNativeSend(const SendRequest& request);
  // `cancelNativeSend`: tells the current native send task to stop, without waiting.
  void cancelNativeSend();
  // Waits until every native send task started so far has ended; false
  // after the deadline. Shutdown uses it before libsrt and libopus are released.
  bool waitNativeSendEnded(base::Deadline deadline);
  // The ended signals of the native send tasks not yet joined: an AAC send
  // loop waits for them before its first attempt.
  Signals nativeEndedSignals() const { return tasks_.endedSignals(); }

  // `postStatus`.
  void postStatus() { changed(); }

 private:
  void nativeSendTask(std::stop_token token, const std::vector<std::shared_ptr<base::Signal>>& earlier,
                      NativeSessionArgs args);

  NativeSendParts parts_;
  std::filesystem::path logDir_;
  AacStarter aacStarter_;
  std::function<void()> aacStopper_;
  std::function<void()> aacStopAll_;
  std::function<Signals()> aacEnded_;

  std::mutex nativeMu_;  // the native-send lock
  std::optional<std::stop_source> nativeCancel_;
  base::TaskSet tasks_;  // last: its tasks end before anything they use goes
};

}  // namespace send
