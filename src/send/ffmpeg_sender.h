// The AAC send link: an FFmpeg child process captures, encodes AAC-LC and
// publishes MPEG-TS over SRT on its own. We only start it with a fixed
// argument list, restart it after every failure (core::LinkRun), turn its
// standard error into session log lines and the TX byte counter, and meter
// the PCM copy it writes to its standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/level_meter.h"
#include "base/byte_stream.h"
#include "base/signal.h"
#include "base/task_set.h"
#include "core/link_runner.h"
#include "core/link_values.h"
#include "platform/child_process.h"
#include "send/send_link.h"
#include "transport/srt_caller.h"

namespace send {

// How FFmpeg reports the size of every packet handed to the SRT output.
enum class FFmpegStats {
  // "-stats_mux_pre" lines "SV_TX:<size>" (FFmpeg 6.1 and later).
  muxPre,
  // Older FFmpeg has no per-output statistics: "-debug_ts" prints every
  // packet handed to any muxer, with its size and duration, at the info
  // level. The packets of the SRT output are the AAC ones, told apart from
  // the PCM copy's by their data rate (see sendStatsWriter).
  debugTs,
};

// What the FFmpeg at `program` supports, asked once per process (per
// program) and remembered whatever the answer; an FFmpeg that cannot be
// asked is taken as a current one. `wanted` is polled while the question
// runs: when it turns false the probe is killed and nullopt comes back
// (nothing remembered), so "Parar" never waits for it.
std::optional<FFmpegStats> ffmpegStatsMode(const std::filesystem::path& program,
                                           const std::function<bool()>& wanted);

// The question itself, this platform's way: Linux runs
// "<program> -hide_banner -h long" (at most 10 s) and looks for the options;
// the Windows program carries its own FFmpeg, which has -stats_mux_pre, and
// asks nothing. nullopt when `wanted` turned false first.
std::optional<FFmpegStats> probeFFmpegStats(const std::filesystem::path& program,
                                            const std::function<bool()>& wanted);

// `value` as one value of an FFmpeg option string ("k=v:k=v"): every byte
// other than ASCII letters, digits, '.', '-' and '_' gets a backslash, so
// no value can end its option or add another. Valid stream IDs pass
// unchanged.
std::string escapeFFmpegOptionValue(std::string_view value);

// Arguments 7 to 12, the capture input: DirectShow's "audio=<name>" on
// Windows, PulseAudio's source name on Linux.
std::vector<std::string> captureInputArgs(const std::string& input);

// What asks a running FFmpeg to finish (platform::ChildSpec::stopInput):
// "q" on its standard input on Windows, where FFmpeg then runs without
// -nostdin; nothing on Linux, where SIGTERM does it and -nostdin stays.
std::string ffmpegStopInput();

// How long a stopped FFmpeg may take to finish on its own (send what it
// holds, close its SRT connection, so the server frees the send ID at once)
// before it is killed. A connection still being set up can hold it up to
// its 5 s time-out; nothing needs to be closed then.
inline constexpr std::chrono::milliseconds kFFmpegStopGrace{2000};

// Argument 41: the SRT output's options with the send ID; with a link secret
// also FFmpeg's SRT "passphrase" and "pbkeylen" (escaped as the ID is).
std::string srtFormatOptions(std::string_view sendID, const std::optional<core::LinkSecret>& secret = std::nullopt);

// Whether FFmpeg may be given the passphrase on its command line: only where
// other local users cannot read that line. Windows: yes — another user's
// process command line is read through the process's memory, which a
// standard user's processes do not open to other (non-administrator)
// users. Linux: no — /proc/PID/cmdline is readable by every local user, and
// Debian 12's FFmpeg 5.1 has no way to read an option from a file; there
// FFmpeg writes the transport stream to a pipe and the send loop publishes
// it through its own encrypted SRT caller (FFmpegSendParts::openSrt).
bool ffmpegTakesPassphraseOnCommandLine();

// A link with two paths (config.ini's server_b): FFmpeg's second output,
// path B's server and its send ID (the link's with core::kPathBSuffix).
struct FFmpegPathB {
  std::string srtURL;  // path B's server's SRT address (AudioServer::srtSenderURL)
  std::string sendID;
};

// Whether FFmpeg itself publishes on both paths of a link with two. Windows:
// yes, through its tee muxer (ffmpegTeeOutputArgs), each path with its own
// fifo that reconnects every 1.5 s, so a dead path never holds up the other;
// the paths' source addresses are not applied there (FFmpeg's SRT output
// cannot bind). Linux: no — FFmpeg writes the stream to the engine's pipe
// and the engine's path senders (send/path_senders.h) publish it on both
// paths, each from its source address, with the per-path figures and log
// lines of the Opus link.
bool ffmpegPublishesBothPaths();

// The output arguments of FFmpeg's tee over both paths, in place of the
// single fifo output: each path a fifo (the single output's queue, dropping
// when full, recovering every 1.5 s from any error) around an MPEG-TS muxer
// whose SRT output has that path's stream ID (and, with a link secret, the
// passphrase and key length); a path that fails is ignored by the tee. The
// per-path options are escaped twice over: once for the tee's list of
// outputs and once for each output's option list.
std::vector<std::string> ffmpegTeeOutputArgs(const std::string& srtURL, const std::string& sendID,
                                             const FFmpegPathB& pathB,
                                             const std::optional<core::LinkSecret>& secret = std::nullopt);

// The transport stream's way out of FFmpeg when the engine publishes it:
// the extra pipe of platform::ChildSpec::extraOutput.
inline constexpr std::string_view kEnginePublishesURL = "pipe:{extra-output-fd}";

// The FFmpeg sender's arguments (without the program): the product's list,
// with FFmpeg logging at the verbose level, each line tagged with its level
// and without the progress line (see sendStatsWriter for why), and on
// Windows without -nostdin (see ffmpegStopInput). With debugTs the same list
// with the statistics options of an older FFmpeg.
//
// With a link secret: on a platform where FFmpeg may take it
// (ffmpegTakesPassphraseOnCommandLine) the SRT output's options carry it;
// elsewhere FFmpeg's output is kEnginePublishesURL with the transport
// stream's options only, and nothing of the secret is in the list. Without
// one, the list is the product's as it always was.
//
// With path B (`pathB`): where FFmpeg publishes on both paths
// (ffmpegPublishesBothPaths) the output is ffmpegTeeOutputArgs; elsewhere
// FFmpeg writes to kEnginePublishesURL as for an encrypted link, and the
// engine publishes on both paths. Without it, nothing changes.
std::vector<std::string> ffmpegSenderArgs(const std::string& input, const std::string& sendID,
                                          int64_t bitrate, const std::string& srtURL,
                                          FFmpegStats stats = FFmpegStats::muxPre,
                                          const std::optional<core::LinkSecret>& secret = std::nullopt,
                                          const std::optional<FFmpegPathB>& pathB = std::nullopt);

// Publishes FFmpeg's transport stream from `ts` through `caller` in
// messages of kSrtLivePayloadSize bytes (whole 188-byte packets), adding
// each message's size to `sentBytes`, until the stream ends (FFmpeg ended)
// or a message cannot be sent. Returns false when a send failed.
bool publishTransportStream(base::ByteStream& ts, transport::SrtCaller& caller, std::atomic<int64_t>& sentBytes);

class PathSenders;
// The same onto both paths of a link with two: each message is offered to
// every path (send/path_senders.h) and counted once. Returns false when no
// path is up any more.
bool publishOnPaths(base::ByteStream& ts, PathSenders& paths, std::atomic<int64_t>& sentBytes);

inline constexpr std::size_t kStatsPendingLimit = 65536;
// FFmpeg's PulseAudio capture fragment: 20 ms of its 48 kHz stereo capture,
// one meter chunk (20 ms of the mono PCM copy) per fragment.
inline constexpr std::size_t kCaptureFragmentBytes = 3840;
inline constexpr std::size_t kSilenceBlockBytes = 1920;

// The sink of FFmpeg's standard error: statistics lines feed the send byte
// counter, warnings and errors go to the session log, the rest of FFmpeg's
// chatter is dropped. Only the standard error copier calls Write, so
// `pending` needs no lock.
//
// FFmpeg hands its packets to the fifo muxer whether or not the SRT output
// is open: the fifo opens that output on a thread of its own and meanwhile
// queues (and, when full, drops) what it is given. So the statistics say
// nothing about the connection. What does: the MPEG-TS muxer behind the
// fifo is started only once its SRT output has opened, and at the verbose
// level it always reports its set-up ("[mpegts @ …] [verbose] …"). The first
// line from that muxer is the connection; packets count from then on, and
// `onOpened` is called once.
class sendStatsWriter {
 public:
  using LogSink = std::function<void(std::string_view)>;

  sendStatsWriter(LogSink log, std::atomic<int64_t>& sentBytes, FFmpegStats stats = FFmpegStats::muxPre,
                  std::function<void()> onOpened = {});

  // Takes a block of any length; returns its length.
  std::size_t Write(std::span<const std::uint8_t> block);
  std::size_t Write(std::string_view block) {
    return Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
  }

  const std::string& pending() const { return pending_; }
  // True once FFmpeg's SRT output has opened.
  bool opened() const { return opened_; }

 private:
  void line(std::string_view text);     // a line without its line feed
  void taggedLine(std::string_view text);

  LogSink log_;
  std::string pending_;
  std::atomic<int64_t>& sentBytes_;
  FFmpegStats stats_;
  std::function<void()> onOpened_;
  bool opened_ = false;
  bool lastWasChatter_ = false;  // FFmpeg's "Last message repeated" follows its line
};

// Meters FFmpeg's PCM copy every 20 ms (the newest chunk, or the silence
// block when none came) while `active` is set, until the source ends; then
// clears the send meter and closes `done`, as its very last action.
void pumpSendMeter(base::ByteStream& pcm, base::Signal& done, audio::Meters& meters,
                   const std::atomic<int>& active);

// What the send loop works with.
struct FFmpegSendParts {
  SendLink& link;                   // the send control's: flag, state, counter, meter
  std::filesystem::path logDir;     // where divadir.log is
  std::filesystem::path ffmpeg;     // the FFmpeg program
  std::function<std::string(core::Latency latency)> srtURL;  // srtSenderURL
  // The links' encryption (transport::AudioServer::linkSecret), asked at
  // every attempt; null or nullopt: none.
  std::function<std::optional<core::LinkSecret>()> linkSecret = {};
  // The engine's own SRT caller to the audio server (SrtCaller::open), for
  // an encrypted link where FFmpeg may not be given the passphrase.
  std::function<base::Result<transport::SrtCaller>(std::stop_token, const transport::SrtCallerRequest&)> openSrt = {};
  // The audio server with the links' paths and the native libraries, for a
  // link with two paths (null: one path).
  transport::AudioServer* server = nullptr;
  transport::NativeAudio* native = nullptr;
};

// Owns the send loops and the send process lock with the current FFmpeg
// sender. Only one loop runs at a time: a start tells the previous loop to
// end and the new loop waits for it before its first attempt.
class FFmpegSender {
 public:
  explicit FFmpegSender(FFmpegSendParts parts);
  // Ends every loop (its process asked to finish, killed after the grace)
  // and joins it.
  ~FFmpegSender();
  FFmpegSender(const FFmpegSender&) = delete;
  FFmpegSender& operator=(const FFmpegSender&) = delete;

  // Starts `sendLoop` on a task of its own. The caller has set the
  // send-active flag. The send ID is taken as text: whatever it holds, it
  // reaches the server as one value (see escapeFFmpegOptionValue).
  // `alsoWaitFor`: the ended signals of other send tasks (the native ones)
  // that the new loop waits for too.
  void start(const std::string& input, const std::string& sendID, core::Bitrate bitrate, core::Latency latency,
             std::vector<std::shared_ptr<base::Signal>> alsoWaitFor = {});

  // Tells every loop to end and asks the current process to finish (its loop
  // kills it kFFmpegStopGrace later if it has not); waits for nothing (a
  // native start, which then waits for loopsEnded()).
  void stopLoops();
  std::vector<std::shared_ptr<base::Signal>> loopsEnded() const { return loops_.endedSignals(); }

  // stopSend's part: asks the current FFmpeg sender, if any, to finish (its
  // loop kills it kFFmpegStopGrace later if it has not) and forgets it.
  void stopCurrent();

  // True once every loop started so far has ended (tests, shutdown).
  bool waitIdle(base::Deadline deadline);

 private:
  struct LoopArgs {
    std::string input;
    std::string sendID;
    core::Bitrate bitrate;
    core::Latency latency;
  };

  // The supervising task: a core::LinkRun of attempts.
  void sendLoop(std::stop_token token, const std::vector<std::shared_ptr<base::Signal>>& earlier,
                const LoopArgs& a);
  // One FFmpeg run, from the probe to its end; nullopt when the run ended first.
  std::optional<core::AttemptEnd> attempt(core::LinkRun& run, std::stop_token token, const LoopArgs& a);

  FFmpegSendParts parts_;

  std::mutex processMu_;  // the send process lock
  std::shared_ptr<platform::ChildProcess> current_;

  std::mutex loopsMu_;    // taken by start and the destructor
  base::TaskSet loops_;  // last: every loop ends before the rest goes
};

}  // namespace send

namespace send {

class SendControl;

// Routes the send control's AAC start and stop to `sender`. Destroy the
// sender before the control (it stops its loops and kills its process).
void wireFFmpegSender(SendControl& control, FFmpegSender& sender);

}  // namespace send
