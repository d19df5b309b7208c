#include "send/ffmpeg_sender.h"

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "audio/pcm_buffer.h"
#include "base/integer.h"
#include "base/text.h"
#include "core/link_runner.h"
#include "core/session_log.h"
#include "send/native_opus_session.h"
#include "send/path_senders.h"
#include "send/send_control.h"

namespace send {

using namespace std::chrono_literals;

namespace {

// How often a loop waiting for its FFmpeg looks whether the link is still
// wanted (stopSend only asks FFmpeg to finish; the loop kills it later).
constexpr auto kStopLook = 100ms;

constexpr std::string_view kStatsTag = "SV_TX:";
// The loop's own log lines (FFmpeg's are written as they come).
constexpr std::string_view kAacSendLogPrefix = "Envio AAC";
constexpr std::string_view kSrtOptionsPrefix = "mpegts_flags=+resend_headers:srt_streamid=publish\\:";
constexpr std::string_view kSrtOptionsSuffix = ":timeout=5000000";
// The context of the MPEG-TS muxer behind the fifo, which logs only once
// its SRT output is open.
constexpr std::string_view kOpenedContext = "[mpegts @ ";
// FFmpeg's line for a line it did not print again (it carries no level).
constexpr std::string_view kRepeatedText = "    Last message repeated ";

// What FFmpeg writes for the PCM copy: 48000 samples of 2 bytes a second.
// An AAC-LC mono frame holds at most 6144 bits per 1024 samples, about
// 36000 bytes a second, so a packet carrying more than 64000 bytes per
// second of its duration is the PCM copy's.
constexpr double kPCMBytesPerSecondFloor = 64000.0;

bool plainOptionByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

std::optional<int64_t> parseInt64(std::string_view text) { return base::parseInteger(base::trimSpace(text)); }

// Adds a positive count to the send byte counter, stopping at the largest
// value: a nonsense size in FFmpeg's output must not wrap the counter round
// to a negative total (the panel's rate would go negative with it).
void addSentBytes(std::atomic<int64_t>& counter, int64_t n) {
  int64_t now = counter.load();
  while (!counter.compare_exchange_weak(now, n > std::numeric_limits<int64_t>::max() - now
                                                 ? std::numeric_limits<int64_t>::max()
                                                 : now + n)) {
  }
}

// FFmpeg's names of its log levels, as "-loglevel level+…" tags them.
bool knownLevel(std::string_view name) {
  for (const std::string_view known : {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug",
                                       "trace"}) {
    if (name == known) return true;
  }
  return false;
}

// The value after "key:" up to the next space, in a debug_ts line.
std::optional<std::string_view> fieldOf(std::string_view line, std::string_view key) {
  std::size_t at = 0;
  for (;;) {
    at = line.find(key, at);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0 || line[at - 1] == ' ') break;
    at += key.size();
  }
  std::string_view rest = line.substr(at + key.size());
  const auto end = rest.find(' ');
  return rest.substr(0, end);
}

}  // namespace

std::optional<FFmpegStats> ffmpegStatsMode(const std::filesystem::path& program,
                                           const std::function<bool()>& wanted) {
  // Once per program for the whole process, whatever the answer: a missing
  // or broken FFmpeg must not cost another process on every retry. A probe
  // cut short by a stop has no answer and is asked again next time.
  static std::mutex mu;
  static std::map<std::filesystem::path, FFmpegStats> known;
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(program); it != known.end()) return it->second;
  }
  const std::optional<FFmpegStats> mode = probeFFmpegStats(program, wanted);
  if (!mode) return std::nullopt;
  std::lock_guard lock(mu);
  return known.try_emplace(program, *mode).first->second;
}

std::string escapeFFmpegOptionValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (!plainOptionByte(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

std::string srtFormatOptions(std::string_view sendID, const std::optional<core::LinkSecret>& secret) {
  std::string s(kSrtOptionsPrefix);
  s += escapeFFmpegOptionValue(sendID);
  s += kSrtOptionsSuffix;
  if (secret) {
    s += ":passphrase=" + escapeFFmpegOptionValue(secret->passphrase.text());
    s += ":pbkeylen=" + std::to_string(secret->keyLength.bytes());
  }
  return s;
}

bool publishTransportStream(base::ByteStream& ts, transport::SrtCaller& caller, std::atomic<int64_t>& sentBytes) {
  constexpr std::size_t kMessage = transport::kSrtLivePayloadSize;
  constexpr std::size_t kPacket = 188;
  std::vector<std::uint8_t> pending(kMessage * 16);
  std::size_t held = 0;
  const auto send = [&](std::size_t n) {
    if (!caller.sendMessage(std::span(pending.data(), n))) return false;
    addSentBytes(sentBytes, static_cast<int64_t>(n));
    std::memmove(pending.data(), pending.data() + n, held - n);
    held -= n;
    return true;
  };
  for (;;) {
    auto got = ts.read(std::span(pending.data() + held, pending.size() - held));
    if (!got || *got == 0) break;
    held += *got;
    while (held >= kMessage) {
      if (!send(kMessage)) return false;
    }
  }
  // What FFmpeg wrote last, whole packets only.
  const std::size_t rest = held - held % kPacket;
  return rest == 0 || send(rest);
}

bool publishOnPaths(base::ByteStream& ts, PathSenders& paths, std::atomic<int64_t>& sentBytes) {
  constexpr std::size_t kMessage = transport::kSrtLivePayloadSize;
  constexpr std::size_t kPacket = 188;
  std::vector<std::uint8_t> pending(kMessage * 16);
  std::size_t held = 0;
  const auto offer = [&](std::size_t n) {
    paths.offer(std::span(pending.data(), n));
    addSentBytes(sentBytes, static_cast<int64_t>(n));
    std::memmove(pending.data(), pending.data() + n, held - n);
    held -= n;
  };
  for (;;) {
    if (paths.allDown()) return false;
    auto got = ts.read(std::span(pending.data() + held, pending.size() - held));
    if (!got || *got == 0) break;
    held += *got;
    while (held >= kMessage) offer(kMessage);
  }
  const std::size_t rest = held - held % kPacket;
  if (rest > 0) offer(rest);
  return true;
}

std::vector<std::string> ffmpegTeeOutputArgs(const std::string& srtURL, const std::string& sendID,
                                             const FFmpegPathB& pathB, const std::optional<core::LinkSecret>& secret) {
  // One output of the tee: "[options]url", each option value escaped for
  // the option list and again for the tee's list of outputs.
  const auto twice = [](std::string_view v) { return escapeFFmpegOptionValue(escapeFFmpegOptionValue(v)); };
  const auto output = [&](const std::string& url, const std::string& id) {
    std::string o = "[f=mpegts:onfail=ignore:mpegts_flags=+resend_headers:srt_streamid=" + twice("publish:" + id) +
                    ":timeout=5000000";
    if (secret) {
      o += ":passphrase=" + twice(secret->passphrase.text());
      o += ":pbkeylen=" + std::to_string(secret->keyLength.bytes());
    }
    return o + "]" + url;
  };
  return {"-f", "tee", "-use_fifo", "1", "-fifo_options",
          "queue_size=24:drop_pkts_on_overflow=1:attempt_recovery=1:recover_any_error=1:recovery_wait_time=1.5",
          "-muxdelay", "0", "-muxpreload", "0", output(srtURL, sendID) + "|" + output(pathB.srtURL, pathB.sendID)};
}

std::vector<std::string> ffmpegSenderArgs(const std::string& input, const std::string& sendID, int64_t bitrate,
                                          const std::string& srtURL, FFmpegStats stats,
                                          const std::optional<core::LinkSecret>& secret,
                                          const std::optional<FFmpegPathB>& pathB) {
  const bool enginePublishes =
      (secret && !ffmpegTakesPassphraseOnCommandLine()) || (pathB && !ffmpegPublishesBothPaths());
  // The engine's caller sends the stream ID; FFmpeg's pipe takes only the
  // transport stream's own option.
  const std::string formatOptions =
      enginePublishes ? std::string("mpegts_flags=+resend_headers") : srtFormatOptions(sendID, secret);
  const std::string output = enginePublishes ? std::string(kEnginePublishesURL) : srtURL;
  const bool muxPre = stats == FFmpegStats::muxPre;
  std::vector<std::string> a = {"-hide_banner"};
  if (ffmpegStopInput().empty()) a.push_back("-nostdin");
  // Verbose, for the line that tells the SRT output has opened, every line
  // tagged with its level so that only warnings and errors reach the log
  // (sendStatsWriter). An older FFmpeg prints its packet lines once each
  // ("repeat"); otherwise FFmpeg folds a repeated warning into one line.
  // No progress line: at this level it would come every half second, ended
  // by a carriage return only.
  a.insert(a.end(), {"-loglevel", muxPre ? "level+verbose" : "repeat+level+verbose", "-nostats"});
  if (!muxPre) a.push_back("-debug_ts");
  a.insert(a.end(), {"-thread_queue_size", "1024"});
  const auto capture = captureInputArgs(input);
  a.insert(a.end(), capture.begin(), capture.end());
  a.insert(a.end(), {"-filter_complex",
                     "[0:a:0]aformat=sample_fmts=s16:sample_rates=48000:channel_layouts=mono,asplit=2[tx][meter]",
                     "-map", "[tx]", "-vn", "-c:a", "aac", "-profile:a", "aac_low", "-b:a",
                     std::to_string(bitrate) + "k"});
  if (muxPre) a.insert(a.end(), {"-stats_mux_pre", "pipe:2", "-stats_mux_pre_fmt", "SV_TX:{size}"});
  if (pathB && !enginePublishes) {
    const auto tee = ffmpegTeeOutputArgs(srtURL, sendID, *pathB, secret);
    a.insert(a.end(), tee.begin(), tee.end());
  } else {
    a.insert(a.end(), {"-f", "fifo", "-fifo_format", "mpegts", "-queue_size", "24", "-drop_pkts_on_overflow", "1",
                       "-muxdelay", "0", "-muxpreload", "0", "-format_opts", formatOptions, output});
  }
  a.insert(a.end(), {"-map", "[meter]", "-vn", "-c:a", "pcm_s16le", "-flush_packets", "1", "-f", "s16le", "pipe:1"});
  return a;
}

sendStatsWriter::sendStatsWriter(LogSink log, std::atomic<int64_t>& sentBytes, FFmpegStats stats,
                                 std::function<void()> onOpened)
    : log_(std::move(log)), sentBytes_(sentBytes), stats_(stats), onOpened_(std::move(onOpened)) {}

std::size_t sendStatsWriter::Write(std::span<const std::uint8_t> block) {
  pending_.append(reinterpret_cast<const char*>(block.data()), block.size());
  std::size_t start = 0;
  for (;;) {
    const auto lf = pending_.find('\n', start);
    if (lf == std::string::npos) break;
    line(std::string_view(pending_).substr(start, lf - start));
    start = lf + 1;
  }
  pending_.erase(0, start);
  if (pending_.size() > kStatsPendingLimit) {
    if (log_) log_(pending_);
    pending_.clear();
  }
  return block.size();
}

void sendStatsWriter::line(std::string_view text) {
  if (stats_ == FFmpegStats::muxPre && text.starts_with(kStatsTag)) {
    // Handed to the fifo; sent only once the output is open.
    if (!opened_) return;
    if (auto v = parseInt64(text.substr(kStatsTag.size())); v && *v > 0) addSentBytes(sentBytes_, *v);
    return;
  }
  taggedLine(text);
}

// Lines of an FFmpeg run with "-loglevel level+verbose": an optional
// "[context @ 0x…] " and then "[level] " before the message.
void sendStatsWriter::taggedLine(std::string_view text) {
  std::string_view context;
  std::string_view rest = text;
  if (rest.starts_with('[')) {
    const auto close = rest.find("] ");
    if (close != std::string_view::npos && rest.substr(close + 2).starts_with('[') &&
        rest.substr(0, close).find(" @ ") != std::string_view::npos) {
      context = rest.substr(0, close + 2);
      rest = rest.substr(close + 2);
    }
  }
  std::string_view level;
  if (rest.starts_with('[')) {
    const auto close = rest.find("] ");
    if (close != std::string_view::npos && knownLevel(rest.substr(1, close - 1))) {
      level = rest.substr(1, close - 1);
      rest = rest.substr(close + 2);
    }
  }
  if (!opened_ && context.starts_with(kOpenedContext)) {
    opened_ = true;
    if (onOpened_) onOpened_();
  }
  const bool chatter = level == "info" || level == "verbose" || level == "debug" || level == "trace";
  if (chatter || (level.empty() && lastWasChatter_ && rest.starts_with(kRepeatedText))) {
    lastWasChatter_ = true;
    if (stats_ != FFmpegStats::debugTs || !opened_ || !rest.starts_with("muxer <- ")) return;
    const auto size = fieldOf(rest, "size:");
    const auto duration = fieldOf(rest, "duration_time:");
    if (!size || !duration) return;
    const auto bytes = parseInt64(*size);
    const double seconds = std::strtod(std::string(*duration).c_str(), nullptr);
    if (!bytes || *bytes <= 0 || !(seconds > 0.0)) return;
    if (static_cast<double>(*bytes) / seconds > kPCMBytesPerSecondFloor) return;  // the PCM copy
    addSentBytes(sentBytes_, *bytes);
    return;
  }
  lastWasChatter_ = false;
  if (!log_) return;
  // A warning or an error reads as it would without the level tag; a line
  // we cannot place goes to the log whole.
  if (level.empty()) {
    log_(std::string(text) + "\n");
  } else {
    log_(std::string(context) + std::string(rest) + "\n");
  }
}

void pumpSendMeter(base::ByteStream& pcm, base::Signal& done, audio::Meters& meters,
                   const std::atomic<int>& active) {
  const std::vector<std::uint8_t> silence(kSilenceBlockBytes, 0);
  base::Signal stop;
  auto chunker = audio::startPCMBuffer(pcm, stop, audio::kPCMChunkBytes, 4);
  auto& chunks = chunker->chunks();

  constexpr auto kTick = 20ms;
  auto next = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    std::this_thread::sleep_until(next);
    next += kTick;
    const auto now = std::chrono::steady_clock::now();
    if (now > next + 10 * kTick) next = now + kTick;  // after a stall, tick on from now

    // Only the newest chunk counts.
    std::span<const std::uint8_t> chunk;
    while (chunks.size() > 1) (void)chunks.tryTake(chunk);
    bool got = chunks.tryTake(chunk);
    if (!got && chunks.isClosed()) {
      got = chunks.tryTake(chunk);  // one may have come in just before the close
      if (!got) break;
    }
    if (active.load() == 1) {
      audio::meterFromPCM(meters, got ? chunk : std::span<const std::uint8_t>(silence), core::LinkId::send);
    }
    chunks.release();
  }

  stop.close();
  chunker.reset();
  meters[core::LinkId::send].clear();
  done.close();
}

FFmpegSender::FFmpegSender(FFmpegSendParts parts) : parts_(std::move(parts)) {}

FFmpegSender::~FFmpegSender() {
  {
    std::lock_guard lock(loopsMu_);
    stopLoops();
  }
  loops_.join();
}

void FFmpegSender::start(const std::string& input, const std::string& sendID, core::Bitrate bitrate,
                         core::Latency latency, std::vector<std::shared_ptr<base::Signal>> alsoWaitFor) {
  std::lock_guard lock(loopsMu_);
  stopLoops();
  LoopArgs args{input, sendID, bitrate, latency};
  auto earlier = loops_.endedSignals();
  for (auto& s : alsoWaitFor) earlier.push_back(std::move(s));
  loops_.start([this, earlier = std::move(earlier), args = std::move(args)](std::stop_token token) {
    sendLoop(token, earlier, args);
  });
}

void FFmpegSender::stopLoops() {
  // Under the send process lock: an earlier loop either sees its stop
  // before it starts another process, or has already made its process the
  // current one, which is asked to finish here.
  std::lock_guard plock(processMu_);
  loops_.requestStop();
  if (current_) current_->requestStop();
}

void FFmpegSender::stopCurrent() {
  std::lock_guard lock(processMu_);
  if (current_) current_->requestStop();
  current_.reset();
}

bool FFmpegSender::waitIdle(base::Deadline deadline) { return loops_.waitEnded(deadline); }

void FFmpegSender::sendLoop(std::stop_token token, const std::vector<std::shared_ptr<base::Signal>>& earlier,
                            const LoopArgs& a) {
  // One loop at a time: the previous ones (told to end by start) let go of
  // their processes first.
  if (!base::waitAll(earlier, token)) return;

  SendLink& link = parts_.link;
  auto wanted = [&] { return link.active.load() == 1 && !token.stop_requested(); };
  // Every retry waits the same pause; only the owner's end cuts it short.
  core::LinkRun run(link.record(), wanted,
                    [&token](std::chrono::milliseconds pause) { return base::sleepFor(token, pause); });
  // FFmpeg's own lines are the log of an attempt; the loop adds only the
  // failures of the engine's own SRT caller (an encrypted link on Linux).
  run.run({parts_.logDir, kAacSendLogPrefix, [&link] { link.meters[core::LinkId::send].clear(); }, {}},
          [&]() -> std::optional<core::AttemptEnd> { return attempt(run, token, a); });

  {
    std::lock_guard lock(link.stopMu);
    link.state.store(core::LinkState::stopped);
    link.meters[core::LinkId::send].clear();
  }
  link.changed();
}

std::optional<core::AttemptEnd> FFmpegSender::attempt(core::LinkRun& run, std::stop_token token,
                                                      const LoopArgs& a) {
  SendLink& link = parts_.link;
  auto wanted = [&] { return run.live(); };

  const std::optional<FFmpegStats> probed = ffmpegStatsMode(parts_.ffmpeg, wanted);
  if (!probed) return std::nullopt;  // stopped while FFmpeg was being asked
  const FFmpegStats stats = *probed;
  const std::optional<core::LinkSecret> secret = parts_.linkSecret ? parts_.linkSecret() : std::nullopt;

  // Two paths: FFmpeg's tee publishes on both, or (where FFmpeg writes to
  // the engine's pipe) the engine's path senders do, as for the Opus link:
  // they connect first and the attempt goes on once either path is up.
  std::optional<FFmpegPathB> pathB;
  std::unique_ptr<PathSenders> paths;
  if (parts_.server != nullptr && parts_.server->linkPaths().twoPaths()) {
    if (!ffmpegPublishesBothPaths()) {
      paths = std::make_unique<PathSenders>(
          *parts_.native, *parts_.server, token,
          PathSendersArgs{a.sendID, a.latency, {kSocketFailedText, kStreamIDRefusedText, kConnectFailedText},
                          kSendFailedText, parts_.logDir, std::string(kAacSendLogPrefix)},
          link);
      if (auto up = paths->waitFirstUp(token); !up) {
        if (!wanted()) return std::nullopt;
        return core::AttemptEnd{core::LinkState::failed, up.error().text, true};
      }
      pathB = FFmpegPathB{};
    } else if (auto idB = core::pathStreamID(core::PathId::b, a.sendID); idB && parts_.server->pathBServer()) {
      pathB = FFmpegPathB{parts_.server->pathBServer()->srtSenderURL(a.latency), *idB};
    }
  }

  // An encrypted link FFmpeg may not be told the passphrase of: the engine
  // connects first (the link is refused here, with its cause, before any
  // FFmpeg runs) and publishes what FFmpeg hands it.
  std::optional<transport::SrtCaller> caller;
  if (!paths && secret && !ffmpegTakesPassphraseOnCommandLine()) {
    if (!parts_.openSrt) return core::AttemptEnd{core::LinkState::failed, kConnectFailedText, true};
    auto opened = parts_.openSrt(token, transport::SrtCallerRequest{
                                            transport::SrtDirection::sending, a.sendID, a.latency,
                                            transport::ServerLookup::system,
                                            {kSocketFailedText, kStreamIDRefusedText, kConnectFailedText}, secret});
    if (!opened) {
      if (!wanted()) return std::nullopt;
      return core::AttemptEnd{core::LinkState::failed, opened.error().text, true};
    }
    caller.emplace(std::move(*opened));
  }

  platform::ChildSpec spec;
  spec.program = parts_.ffmpeg;
  spec.args =
      ffmpegSenderArgs(a.input, a.sendID, a.bitrate.kbps(), parts_.srtURL(a.latency), stats, secret, pathB);
  spec.stdoutMode = platform::ChildStdout::pipe;
  spec.extraOutput = caller.has_value() || paths != nullptr;

  spec.stopInput = ffmpegStopInput();

  // One session header per FFmpeg run; the writer outlives the copier
  // (the process is waited for before the log closes).
  core::SessionLog log = core::openLogIn(parts_.logDir);
  // Connected once FFmpeg's SRT output is open, told by the writer on the
  // standard error copier; never after a stop (see SendLink::stopMu).
  auto connected = [&run] { (void)run.setState(core::LinkState::connected); };
  // With the engine publishing, the bytes counted are those its caller
  // sent; FFmpeg's own figures go nowhere.
  std::atomic<int64_t> ffmpegFigures{0};
  auto writer = std::make_shared<sendStatsWriter>(
      [&log](std::string_view text) { (void)log.write(text); }, caller || paths ? ffmpegFigures : link.sentBytes, stats,
      connected);
  spec.onStderr = [writer](std::span<const std::uint8_t> b) { writer->Write(b); };

  std::shared_ptr<platform::ChildProcess> child;
  std::string notStarted;
  {
    std::lock_guard lock(processMu_);
    if (!wanted()) return std::nullopt;
    auto started = platform::ChildProcess::start(std::move(spec));
    if (started) {
      child = std::move(*started);
      current_ = child;
    } else {
      notStarted = started.error().text;
    }
  }
  if (!child) {
    log.close();
    return core::AttemptEnd{core::LinkState::ffmpegNotStarted, notStarted, false};
  }

  // Until FFmpeg has ended. Once the link is no longer wanted, FFmpeg is
  // asked to finish (again: a stop that came right after the start found
  // no current process yet), so that it closes its SRT connection and the
  // server lets go of the send ID at once; one that has not finished
  // kFFmpegStopGrace later is killed.
  std::optional<base::Deadline> killAt;
  const auto untilEnded = [&](const std::function<bool(base::Deadline)>& ended) {
    while (!ended(base::deadlineIn(kStopLook))) {
      if (wanted()) continue;
      if (!killAt) {
        child->requestStop();
        killAt = base::deadlineIn(kFFmpegStopGrace);
      } else if (base::Clock::now() >= *killAt) {
        child->kill();
      }
    }
  };

  // The engine's publisher: until FFmpeg's stream ends; a message the
  // server does not take ends FFmpeg too, and with it the attempt.
  bool publishFailed = false;
  std::jthread publisher;
  if (caller) {
    publisher = std::jthread([&] {
      if (!publishTransportStream(child->extraOutput(), *caller, link.sentBytes)) {
        publishFailed = true;
        child->kill();
      }
    });
  } else if (paths) {
    publisher = std::jthread([&] {
      if (!publishOnPaths(child->extraOutput(), *paths, link.sentBytes)) {
        publishFailed = true;
        child->kill();
      }
    });
  }

  base::Signal done;
  std::jthread pump([&] { pumpSendMeter(child->output(), done, link.meters, link.active); });
  untilEnded([&](base::Deadline d) { return done.wait(d); });
  pump.join();
  untilEnded([&](base::Deadline d) { return child->waitUntil(d).has_value(); });
  if (publisher.joinable()) publisher.join();
  if (caller) caller->close();
  log.close();
  {
    std::lock_guard lock(processMu_);
    if (current_ == child) current_.reset();
  }
  child.reset();
  if (publishFailed && wanted()) return core::AttemptEnd{core::LinkState::failed, kSendFailedText, true};
  return core::AttemptEnd{core::LinkState::failed, {}, false};
}

}  // namespace send

namespace send {

void wireFFmpegSender(SendControl& control, FFmpegSender& sender) {
  control.setAacStarter([&sender, &control](const SendRequest& r) {
    sender.start(r.input, r.sendID.text(), r.bitrate, r.latency, control.nativeEndedSignals());
  });
  control.setAacStopper([&sender] { sender.stopCurrent(); });
  control.setAacLoops([&sender] { sender.stopLoops(); }, [&sender] { return sender.loopsEnded(); });
}

}  // namespace send
