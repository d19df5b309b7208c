// The send link's switch: the checks before a start, the routing by codec,
// the process-wide send state the window shows, the retrying native send
// task, and the stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/signal.h"
#include "core/config.h"
#include "base/task_set.h"
#include "send/native_opus_session.h"
#include "send/send_link.h"

namespace send {

inline constexpr const char* kStoppedText = "Parado";
inline constexpr const char* kConnectingText = "Conectando...";
inline constexpr const char* kFailedText = "Falha ao conectar, entre em contato com o suporte.";
inline constexpr const char* kWaitInputsText = "Aguarde ou verifique a lista de entradas de áudio.";
inline constexpr const char* kDistinctIDsText = "Use IDs diferentes para envio e retorno.";
inline constexpr std::chrono::milliseconds kRetryPause{1500};

// The status text the window shows for a send state; `codec` and `bitrate`
// are the active send values (used by the connected text).
std::string sendStatusText(int state, const std::string& codec, int64_t bitrate);

// What "Conectar IP" of the send link reads from the window.
struct SendWindowValues {
  std::optional<std::string> input;  // selected text of the input list
  bool inputsReady = false;          // the input list holds scanned names
  std::vector<std::string> inputNames;  // the names last applied to the input list
  core::WindowValues window;        // everything a configuration save takes
};

// What startSendFromUI decided.
enum class StartOutcome {
  openSettings,    // no send ID: the settings window opens, no message
  message,         // a message box with `message`
  alreadyRunning,  // configuration saved, nothing else
  started,
};

struct StartResult {
  StartOutcome outcome = StartOutcome::started;
  std::string message;
};

class SendControl : public SendLink {
 public:
  // The AAC path (FFmpeg sender) is plugged in by its owner; without it a
  // start with codec "aac" is refused by the caller.
  using AacStarter = std::function<void(const std::string& input, const std::string& sendID,
                                        int64_t bitrate, int64_t latencyMS)>;

  SendControl(transport::NativeAudio& native, transport::AudioServer& server,
              audio::WaveInDriver& waveIn, audio::Meters& meters, core::LinkEvents& events,
              std::filesystem::path logDir);
  // Cancels the native send task and waits for every task it started.
  ~SendControl();
  SendControl(const SendControl&) = delete;
  SendControl& operator=(const SendControl&) = delete;

  void setAacStarter(AacStarter starter) { aacStarter_ = std::move(starter); }
  // stopSend's step for the AAC path: kill the current FFmpeg sender under
  // the send process lock (send::FFmpegSender::killCurrent).
  void setAacStopper(std::function<void()> stopper) { aacStopper_ = std::move(stopper); }

  // `startSendFromUI`, on the window thread: the checks, the configuration
  // save, the active values and the start by codec.
  StartResult startSendFromUI(const SendWindowValues& values, core::GlobalConfig& config);

  // `stopSend`, on the window thread. Waits for nothing.
  void stopSend();

  // `startNativeSend`: starts a native send task, replacing any earlier one;
  // the new task waits for the earlier one to end before it opens anything.
  void startNativeSend(const std::string& input, const std::string& sendID, int64_t bitrate,
                       int64_t latencyMS);
  // `cancelNativeSend`: tells the current native send task to stop, without waiting.
  void cancelNativeSend();
  // Waits until every native send task started so far has ended; false
  // after the deadline. Shutdown uses it before libsrt and libopus are released.
  bool waitNativeSendEnded(base::Deadline deadline);

  // `postStatus`.
  void postStatus() { changed(); }

  // The active send values the window reads (besides SendLink's atomics).
  std::string activeSendID;
  std::string activeCodec;
  int64_t activeBitrate = 0;

  std::string statusText() const { return sendStatusText(state.load(), activeCodec, activeBitrate); }

 private:
  void nativeSendTask(std::stop_token token, const std::vector<std::shared_ptr<base::Signal>>& earlier,
                      NativeSessionArgs args);
  // The task's own state changes: only while its token runs, under stopMu,
  // so a task being stopped never overwrites the 0 that stopSend wrote.
  bool setTaskState(const std::stop_token& token, int s, bool clearMeter);

  NativeSendParts parts_;
  std::filesystem::path logDir_;
  AacStarter aacStarter_;
  std::function<void()> aacStopper_;

  std::mutex nativeMu_;  // the native-send lock
  std::optional<std::stop_source> nativeCancel_;
  base::TaskSet tasks_;  // last: its tasks end before anything they use goes
};

}  // namespace send
