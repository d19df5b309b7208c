#include "receive/receive_session.h"

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/clock.h"
#include "base/signal.h"
#include "core/session_log.h"
#include "platform/thread.h"
#include "receive/network_input.h"
#include "receive/path_merge.h"
#include "receive/pcm_playback.h"
#include "receive/vlc_api.h"

namespace receive {

// ---- the receive session counter --------------------------------------------

void ReceiveSessionCounter::enter() {
  std::lock_guard lock(mu_);
  ++active_;
}

void ReceiveSessionCounter::leave() {
  {
    std::lock_guard lock(mu_);
    --active_;
  }
  cv_.notify_all();
}

int ReceiveSessionCounter::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

bool ReceiveSessionCounter::waitIdle(base::Deadline deadline) {
  {
    std::unique_lock lock(mu_);
    while (active_ > 0) {
      if (deadline == base::kNoDeadline) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (active_ != 0) return false;
      }
    }
  }
  return playbacks_.waitEnded(deadline);
}

std::shared_ptr<base::Signal> ReceiveSessionCounter::startPlayback(std::function<void()> body) {
  return playbacks_.start([body = std::move(body)](std::stop_token) { body(); }).ended;
}

std::size_t ReceiveSessionCounter::playbacksRunning() const {
  std::size_t running = 0;
  for (const auto& ended : playbacks_.endedSignals()) {
    if (!ended->isClosed()) ++running;
  }
  return running;
}

// ---- the player ---------------------------------------------------------------

base::Status newNetworkPlayer(const vlcAPI& api,
                                            const std::shared_ptr<networkAudioInput>& input,
                                            std::uintptr_t bridgeID, NetworkPlayer& out) {
  constexpr int kArgs = static_cast<int>(std::size(kVLCArguments));
  out.instance = api.newInstance(kArgs, kVLCArguments);
  if (out.instance == nullptr) return base::fail(kNoInstanceText);

  auto newCallbacks = api.function<VLCMediaNewCallbacksFn>("libvlc_media_new_callbacks");
  if (!newCallbacks) return std::unexpected(newCallbacks.error());

  out.inputID = registerNetworkInput(input);
  // No open callback: libVLC hands the opaque value straight to read and
  // treats the stream as endless and not seekable.
  out.media = (*newCallbacks)(out.instance, nullptr, nativeInputReadCallback(), nullptr, nullptr,
                              reinterpret_cast<void*>(out.inputID));
  if (out.media == nullptr) return base::fail(kNoMediaText);

  out.player = api.playerNew(out.media);
  if (out.player == nullptr) return base::fail(kNoPlayerText);

  api.setCallbacks(out.player, ensureVLCCallback(), nullptr, nullptr, nullptr, nullptr,
                   reinterpret_cast<void*>(bridgeID));
  api.setFormat(out.player, "S16N", 48000, 1);
  return {};
}

// ---- one session ----------------------------------------------------------------

namespace {

using namespace std::chrono_literals;

std::int64_t msSince(base::Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - t0).count();
}

// The session log, shared by the watch loop and the playback task's ready step.
class GuardedLog {
 public:
  void open(const std::filesystem::path& dir) {
    std::lock_guard lock(mu_);
    log_ = core::openLogIn(dir);
  }
  template <class... Args>
  void printf(const char* fmt, Args... args) {
    std::lock_guard lock(mu_);
    if (log_) log_.printf(fmt, args...);
  }
  void close() {
    std::lock_guard lock(mu_);
    log_.close();
  }

 private:
  std::mutex mu_;
  core::SessionLog log_;
};

// Everything a session creates, released by tearDown() in a fixed order.
struct Session {
  const ReceiveParts& parts;
  base::CancelSource token;
  std::jthread watcher;
  std::shared_ptr<networkAudioInput> input;
  std::optional<LoadedVLC> vlc;
  std::shared_ptr<vlcBridge> bridge;
  // Shared with the playback task, which may outlive the session (see
  // ReceiveSessionCounter): the pipe it reads, the log it writes and the
  // queue it reports into stay alive as long as it runs.
  std::shared_ptr<BridgePump> pump;
  std::uintptr_t bridgeID = 0;
  std::shared_ptr<GuardedLog> log = std::make_shared<GuardedLog>();
  std::uintptr_t id = 0;  // the bridge identifier, kept for the log after unregistering
  bool playerCalled = false;
  NetworkPlayer player;
  std::shared_ptr<base::Channel<bool>> playbackResult = std::make_shared<base::Channel<bool>>(1);
  bool resultTaken = false;
  std::shared_ptr<base::Signal> playbackEnded;  // set once the playback task runs

  explicit Session(const ReceiveParts& p) : parts(p) { parts.sessions.enter(); }

  // The order matters: the input is cancelled before the player is stopped
  // (stopping waits for libVLC's input thread, which may sit in a read), the
  // libVLC objects go before the library, the socket last.
  ~Session() {
    if (playbackEnded) {
      bridge->close();
      pump->pipe().closeReader();
      // A result already taken by the watch loop will not come again.
      if (!resultTaken) (void)playbackResult->receive(base::deadlineIn(kPlaybackResultWait));
      // The pipe's reading end is closed, so a playback that still runs is
      // inside the wave output, not waiting for audio. It gets a bounded
      // while more; past that the session goes on without it (it holds its
      // own references to the pipe, the log and the result queue) and the
      // receive session counter keeps it until it ends.
      if (!playbackEnded->wait(base::deadlineIn(kPlaybackEndWait))) {
        log->printf("Recepção %d: a saída de áudio não respondeu; a reprodução termina sozinha\n",
                    static_cast<int>(id));
      }
    }
    if (playerCalled) {
      input->cancel();
      unregisterVLCBridge(bridgeID);
      bridgeID = 0;
      if (player.player != nullptr) {
        vlc->api.playerStop(player.player);
        vlc->api.playerRelease(player.player);
      }
      if (player.inputID != 0) unregisterNetworkInput(player.inputID);
      if (player.media != nullptr) vlc->api.mediaRelease(player.media);
      if (player.instance != nullptr) vlc->api.releaseInstance(player.instance);
    }
    if (bridgeID != 0) unregisterVLCBridge(bridgeID);
    log->close();
    if (pump) {
      bridge->close();
      pump->pipe().closeReader();
      (void)pump->ended().wait(base::deadlineIn(kPumpEndWait));
    }
    if (vlc) vlc->api.unload();
    if (input) input->close();
    token.cancel();
    if (watcher.joinable()) watcher.join();
    pump.reset();
    parts.sessions.leave();
  }
};

}  // namespace

base::Status runVLCReceiver(const ReceiveParts& parts, std::string_view streamID, core::Latency latency,
                            std::uint32_t waveDevice, const LiveFlag& live, const ReceiveHooks& hooks) {
  Session s(parts);
  const auto t0 = base::Clock::now();
  const std::int64_t t0Unix = base::unixMillis();
  const std::int64_t latencyMS = latency.ms();

  // Woken by the stop itself, not by a clock: the flag's end wakes it.
  s.watcher = std::jthread([&s, live] {
    if (live->waitEnded(s.token.token())) s.token.cancel();
  });

  auto input = parts.server.linkPaths().twoPaths()
                   ? openTwoPathInput(parts.native,
                                      MergedPaths{&parts.server, std::string(streamID), latency, parts.logDir,
                                                  hooks.logName},
                                      s.token.token(), hooks.srt, hooks.path)
                   : openNetworkAudioInput(parts.native, parts.server, s.token.token(), streamID, latency, hooks.srt);
  if (!input) return std::unexpected(input.error());
  s.input = std::move(*input);

  auto loaded = loadVLC(parts.runtimeDir);
  if (!loaded) return std::unexpected(loaded.error());
  s.vlc.emplace(std::move(*loaded));
  const vlcAPI& api = s.vlc->api;

  s.bridge = newVLCBridge(8);
  s.pump = bridgeToPipe(s.bridge);
  s.bridgeID = registerVLCBridge(s.bridge);
  s.id = s.bridgeID;
  const int id = static_cast<int>(s.bridgeID);

  s.log->open(parts.logDir);

  s.playerCalled = true;
  if (auto made = newNetworkPlayer(api, s.input, s.bridgeID, s.player); !made) return made;
  s.log->printf("Recepção %d: reprodutor preparado em %lld ms; latência configurada %lld ms\n", id,
               static_cast<long long>(msSince(t0)), static_cast<long long>(latencyMS));

  if (api.playerPlay(s.player.player) != 0) return base::fail(kPlayRefusedText);

  // The playback task holds everything it uses itself (or borrows it from
  // the engine, which outlives it): it may outlive this session.
  const auto ready = [log = s.log, readyHook = hooks.ready, t0, id] {
    log->printf("Recepção %d: saída de áudio pronta em %lld ms\n", id, static_cast<long long>(msSince(t0)));
    if (readyHook) readyHook();
  };
  s.playbackEnded = parts.sessions.startPlayback(
      [pump = s.pump, result = s.playbackResult, meter = hooks.meter, clear = hooks.clear, live, waveDevice,
       latency, ready, driver = &parts.waveOut, log = s.log, id, delayHook = hooks.delay] {
        platform::nameThisThread("dv-play-" + std::to_string(id));
        const platform::AudioPriority got = platform::raiseThisAudioThread();
        if (platform::firstAudioPriorityReport()) {
          log->printf("Recepção %d: %s\n", id, platform::describe(got).c_str());
        }
        std::int64_t droppedMS = 0;
        const DelayHook delay = [&droppedMS, &delayHook](std::int64_t waitingMS, std::int64_t dropped) {
          droppedMS = dropped;
          if (delayHook) delayHook(waitingMS, dropped);
        };
        const bool ok =
            playPCMWithLatency(pump->pipe(), waveDevice, live->flag(), meter, clear, ready, latency, driver, delay);
        // Once per session, before the result lets the session close the log.
        if (droppedMS > 0) {
          log->printf("Recepção %d: %lld ms de áudio descartados para manter o atraso na latência configurada\n",
                      id, static_cast<long long>(droppedMS));
        }
        (void)result->trySend(ok);
      });

  // The watch loop.
  const auto t1 = base::Clock::now();
  bool firstDataLogged = false;
  bool firstAudioLogged = false;
  std::uint64_t lastBytes = 0;
  auto nextTick = t1 + kWatchTick;
  for (;;) {
    if (!live->load()) return {};

    if (auto r = s.playbackResult->receive(nextTick)) {
      s.resultTaken = true;
      // A stop ends the playback within 20 ms, usually before the next
      // tick: that end is the stop's, not a failure.
      if (!live->load()) return {};
      return base::fail(*r.value ? kPlaybackEndedText : kOutputFailedText);
    }
    nextTick += kWatchTick;
    // A stop during the wait wins over what it set off meanwhile (the
    // input cancelled, libVLC at the end of its stream).
    if (!live->load()) return {};

    if (s.input->done().isClosed()) {
      if (auto err = s.input->error()) return std::unexpected(*err);
    }

    const std::uint64_t bytes = s.input->bytes();
    if (hooks.bytes) hooks.bytes(static_cast<std::uint32_t>(bytes - lastBytes));
    if (bytes != 0 && !firstDataLogged) {
      s.log->printf("Recepção %d: primeiros dados nativos em %lld ms\n", id,
                   static_cast<long long>(s.input->first() - t0Unix));
      firstDataLogged = true;
    }

    const int state = api.playerState(s.player.player);
    if (state == kVLCStateEnded || state == kVLCStateError) {
      return std::unexpected(base::errorf("o VLC encerrou a recepção (estado %d)", state));
    }

    const std::int64_t lastAudio = s.bridge->lastAudio.load();
    if (lastAudio != 0 && !firstAudioLogged) {
      s.log->printf("Recepção %d: primeiro áudio decodificado em %lld ms\n", id,
                   static_cast<long long>(lastAudio - t0Unix));
      firstAudioLogged = true;
    }
    if (lastAudio == 0 && msSince(t1) > kFirstAudioLimitMS + 2 * latencyMS) {
      return std::unexpected(base::errorf("não chegou áudio decodificado no prazo; dados recebidos: %llu bytes",
                                          static_cast<unsigned long long>(bytes)));
    }
    if (lastAudio != 0 && base::unixMillis() - lastAudio > kAudioSilenceLimitMS + latencyMS) {
      return base::fail(kDecoderSilentText);
    }
    lastBytes = bytes;
  }
}

}  // namespace receive
