#include "app/engine.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "core/session_log.h"
#include "platform/child_process.h"
#include "platform/fs_tree.h"
#include "platform/process.h"

namespace app {

namespace {

// The runtime directory as a full path: empty is the program's own folder;
// a relative one is taken from the current directory once, here.
EngineOptions withFullRuntimeDir(EngineOptions options) {
  std::error_code ec;
  if (options.runtimeDir.empty()) {
    if (auto exe = platform::executablePath()) options.runtimeDir = exe->parent_path();
  }
  if (!options.runtimeDir.is_absolute()) {
    auto full = std::filesystem::absolute(options.runtimeDir, ec);
    options.runtimeDir = ec ? std::filesystem::current_path(ec) : std::move(full);
  }
  return options;
}

}  // namespace

Engine::Engine(EngineOptions options, core::LinkEvents& events)
    : events_(events),
      options_(withFullRuntimeDir(std::move(options))),
      updateNotices_([this] { events_.updateNoticeWaiting(); }),
      waveIn_(audio::systemWaveIn()),
      waveOut_(audio::systemWaveOut()),
      server_(options_.server),
      native_(transport::nativeLibraryFiles(options_.runtimeDir)),
      devices_(events_, *waveIn_, *waveOut_, platform::ffmpegProgram(options_.runtimeDir), options_.logDir),
      send_(native_, server_, *waveIn_, meters_, linkEvents_, options_.logDir),
      ffmpegSender_(send::FFmpegSendParts{
          send_, options_.logDir, platform::ffmpegProgram(options_.runtimeDir),
          [this](core::Latency latency) { return server_.srtSenderURL(latency); },
          [this] { return server_.linkSecret(); },
          [this](std::stop_token token, const transport::SrtCallerRequest& request) {
            return transport::SrtCaller::open(native_, server_, std::move(token), request);
          },
          &server_, &native_}),
      receivers_(receive::ReceiveParts{native_, server_, *waveOut_, receiveSessions_, options_.logDir,
                                       options_.runtimeDir},
                 meters_, linkEvents_),
      monitor_(options_.logDir, events_,
               [this](core::LinkId link, int64_t nowMS) { return linkSnapshot(link, nowMS); }) {
  send::wireFFmpegSender(send_, ffmpegSender_);
  linkEvents_.tell(&monitor_);
  // The receive links' attempts come and go for as long as the program
  // runs (every reconnection, every stream that does not decode): their
  // large buffers must not pile up in the threads' heaps.
  platform::returnLargeBlocksToSystem();
}

Engine::~Engine() {
  const bool ended = shutdown();
  // The monitor is the first member to go; later link changes (the links'
  // own destructors stop them) must not reach it.
  linkEvents_.tell(nullptr);
  if (ended) return;
  // Some task never came back: its thread may still use any member, so none
  // may go. Say so where the operator's support looks, then leave.
  if (auto log = core::openLogIn(options_.logDir)) {
    log.printf("Encerramento: %s não terminou em %lld s; o programa sai sem esperar\n", stuck_.c_str(),
               static_cast<long long>(kTaskEndWait.count()));
  }
  // The stuck task may still use the runtime directory (a library loaded
  // from it, the FFmpeg it started): only where its files' users go on
  // unharmed when the names go does the directory go before the process.
  if (options_.ownsRuntimeDir && platform::removingFilesInUseIsHarmless()) {
    (void)platform::removeTree(options_.runtimeDir);
  }
  std::fflush(nullptr);
  std::_Exit(kStuckExitCode);
}

bool Engine::shutdown() {
  if (shutDown_) return *shutDown_;
  stopAllLinks();
  // closeNativeAudio: libsrt and libopus go only once the native send and
  // every receive session have let go of them.
  native_.close(transport::NativeLinks{
      [this] { send_.cancelNativeSend(); },
      [this](base::Deadline d) { return send_.waitNativeSendEnded(d); },
      [this](base::Deadline d) { return receiveSessions_.waitIdle(d); },
  });
  // Every task of every link, whatever closing saw: the members they use go
  // next.
  const base::Deadline deadline = base::deadlineIn(kTaskEndWait);
  std::string stuck;
  const auto note = [&stuck](bool ended, const char* what) {
    if (ended) return;
    if (!stuck.empty()) stuck += ", ";
    stuck += what;
  };
  note(send_.waitNativeSendEnded(deadline), "o envio Opus nativo");
  note(ffmpegSender_.waitIdle(deadline), "o envio pelo FFmpeg");
  note(receivers_.waitTasksEnded(deadline), "a recepção");
  note(receiveSessions_.waitIdle(deadline), "a saída de áudio da recepção");
  stuck_ = stuck;
  shutDown_ = stuck.empty();
  return *shutDown_;
}

void Engine::stopAllLinks() {
  send_.stopSend();
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) receivers_.stop(core::receiveLink(k));
}

void Engine::expireStaleMeters(int64_t nowMS) {
  const auto number = [](const std::atomic<core::LinkState>& state) { return core::linkStateNumber(state.load()); };
  audio::LinkStates states;
  states[core::LinkId::send] = number(send_.state);
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    const core::LinkId link = core::receiveLink(k);
    states[link] = number(receivers_.link(link).state);
  }
  audio::expireStaleMeters(meters_, states, nowMS);
}

namespace {

core::LinkLevels levelsOf(const audio::LevelMeter& meter) {
  return core::LinkLevels{meter.rms.load(), meter.peak.load(), meter.updated.load(), meter.silentSince.load()};
}

// The values every link's record keeps alike, read under the link's lock
// `mu` (the one its runs write under), with `more` for the rest.
template <class Record, class More>
core::LinkSnapshot snapshotUnder(std::mutex& mu, core::LinkId link, const Record& record,
                                 const audio::LevelMeter& meter, const std::atomic<int64_t>& bytes, int64_t nowMS,
                                 More&& more) {
  core::LinkSnapshot s;
  s.link = link;
  std::lock_guard lock(mu);
  s.state = record.state.load();
  s.latencyMS = record.activeLatencyMS;
  s.levels = levelsOf(meter);
  s.bytes = bytes.load();
  s.srt = record.srt.latest(nowMS);
  s.paths = record.paths.snapshot(nowMS);
  s.lastError = record.lastError;
  more(s);
  return s;
}

}  // namespace

core::LinkSnapshot Engine::linkSnapshot(core::LinkId link, int64_t nowMS) {
  if (link == core::LinkId::send) {
    return snapshotUnder(send_.stopMu, link, send_, meters_[core::LinkId::send], send_.sentBytes, nowMS,
                         [this](core::LinkSnapshot& s) {
                           s.active = send_.active.load() == 1;
                           s.id = send_.activeSendID;
                           s.codec = send_.activeCodec;
                           s.bitrateKbps = send_.activeBitrate;
                           s.overruns = send_.captureOverruns.load(std::memory_order_relaxed);
                         });
  }
  receive::receiver& r = receivers_.link(link);
  return snapshotUnder(r.sessionMu, link, r, r.level, r.receivedBytes, nowMS, [&r](core::LinkSnapshot& s) {
    s.active = r.wanted.load();
    s.id = r.activeID;
  });
}

core::LinkSnapshot Engine::snapshot(core::LinkId link, int64_t nowMS) {
  core::LinkSnapshot s = linkSnapshot(link, nowMS);
  const DeadAirReading deadAir = monitor_.deadAir(link, nowMS);
  s.deadAir = deadAir.on;
  s.deadAirSeconds = deadAir.seconds;
  return s;
}

core::LinkSnapshots Engine::snapshots(int64_t nowMS) {
  core::LinkSnapshots all;
  for (const core::LinkId link : core::kAllLinks) all[link] = snapshot(link, nowMS);
  return all;
}

}  // namespace app
