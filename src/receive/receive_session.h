// One attempt of a receive link: resolve the audio server, read the link's
// SRT stream, let libVLC decode it, play the PCM behind the latency pre-roll,
// and watch all of it every 250 ms until the link is stopped or something
// fails. Everything the attempt creates is released before it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/wave_out.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/task_set.h"
#include "core/link_paths.h"
#include "core/link_values.h"
#include "transport/audio_server.h"
#include "receive/network_input.h"
#include "receive/vlc_api.h"
#include "transport/native_libraries.h"
#include "transport/srt_stats.h"

namespace receive {

// The live flag of a run (see receivers.h): shared by every task of the run.
// True while the operator wants the run; turning it false also wakes those
// who wait for it (the session's watcher, the pause between attempts), so
// nobody has to look at it on a clock.
class RunLive {
 public:
  bool load() const noexcept { return live_.load(); }
  void store(bool live) {
    live_.store(live);
    if (!live) ended_.close();
  }
  // The flag itself, for tasks that test it in their own loops.
  const std::atomic<bool>& flag() const noexcept { return live_; }
  // True once the run has stopped being live (before the deadline); false
  // when the deadline passes or the token stops first.
  bool waitEnded(base::Deadline deadline) const { return ended_.wait(deadline); }
  bool waitEnded(const std::stop_token& token) const { return ended_.wait(token); }

 private:
  std::atomic<bool> live_{true};
  base::Signal ended_;
};
using LiveFlag = std::shared_ptr<RunLive>;

// The hooks of an attempt, each bound to its link and run (receivers.h).
struct ReceiveHooks {
  std::function<void(std::span<const std::uint8_t>)> meter;  // after each played buffer
  std::function<void()> clear;                                // playback ended
  std::function<void(std::uint32_t)> bytes;                   // every 250 ms, bytes since the last tick
  std::function<void()> ready;                                // the output is open: connected
  std::function<void(const transport::SrtStats&)> srt;        // about once a second, SRT's figures
  // May be empty: after each chunk handed to the output, the audio waiting
  // for it and the surplus dropped so far to hold the delay, in ms
  // (receive::DelayHook).
  std::function<void(std::int64_t, std::int64_t)> delay;
  // May be empty: a path's state and figures, on a link with two paths
  // (receive::PathHook).
  std::function<void(const core::PathSnapshot&)> path;
  // The link as the session log names it ("recepção 1"), for its paths' lines.
  std::string logName;
};

// Sessions in progress across both links, and the playback tasks they
// start. Shutdown waits for both before it releases libsrt
// (transport::NativeLinks::waitReceiveIdle) and before the links go.
//
// A session waits a bounded time for its playback at tear-down (a sound
// server that stopped answering can hold a wave-out call); a playback that
// has not ended by then is left here, holding only what it shares with
// nobody else, and finishes on its own.
class ReceiveSessionCounter {
 public:
  void enter();
  void leave();
  int active() const;
  // True once no session is in progress and every playback has ended (at
  // once when none is); false when the deadline passes first.
  bool waitIdle(base::Deadline deadline);

  // Runs a session's playback task; its ended signal closes when the body
  // has returned. Joined here, never by the session.
  std::shared_ptr<base::Signal> startPlayback(std::function<void()> body);
  // Playback tasks started and not yet ended.
  std::size_t playbacksRunning() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  base::TaskSet playbacks_;  // last: joined before the rest goes
};

// What an attempt borrows from the engine (app::Engine).
struct ReceiveParts {
  transport::NativeAudio& native;
  transport::AudioServer& server;
  audio::WaveOutDriver& waveOut;
  ReceiveSessionCounter& sessions;
  std::filesystem::path logDir;      // where divadir.log is written
  std::filesystem::path runtimeDir;  // its "vlc" folder is the first place libVLC is looked for
};

// libVLC's instance arguments, in order.
inline constexpr const char* kVLCArguments[] = {
    "--intf=dummy",          "--no-video",        "--no-osd",
    "--no-media-library",    "--network-caching=0", "--live-caching=0",
    "--file-caching=0",      "--demux=ts",        "--quiet",
};

inline constexpr std::chrono::milliseconds kWatchTick{250};
inline constexpr std::chrono::milliseconds kPlaybackResultWait{2000};
inline constexpr std::chrono::milliseconds kPumpEndWait{2000};
// How long the tear-down waits for a playback that has no result yet (the
// playback result wait, then this) before it leaves the task behind.
inline constexpr std::chrono::milliseconds kPlaybackEndWait{2000};
inline constexpr std::int64_t kFirstAudioLimitMS = 15000;   // + 2 × latency, from play
inline constexpr std::int64_t kAudioSilenceLimitMS = 10000;  // + latency, from the last block

inline constexpr const char* kPlayRefusedText = "LibVLC recusou iniciar a recepção";
inline constexpr const char* kPlaybackEndedText = "recepção de áudio terminou";
#ifdef _WIN32
inline constexpr const char* kOutputFailedText =
    "a saída de áudio do Windows não abriu para PCM 16 bits mono a 48000 Hz";
#else
inline constexpr const char* kOutputFailedText =
    "a saída de áudio do sistema não abriu para PCM 16 bits mono a 48000 Hz";
#endif
inline constexpr const char* kNoInstanceText = "não foi possível preparar o áudio";
inline constexpr const char* kNoMediaText = "não foi possível preparar os dados de áudio";
inline constexpr const char* kNoPlayerText = "não foi possível preparar a saída de áudio";
inline constexpr const char* kDecoderSilentText = "VLC ficou 10 segundos sem áudio; reconectando";

// The libVLC objects of one session, as far as newNetworkPlayer got.
struct NetworkPlayer {
  libvlc_instance_t* instance = nullptr;
  libvlc_media_t* media = nullptr;
  libvlc_media_player_t* player = nullptr;
  std::uintptr_t inputID = 0;  // the input's entry in the input registry; 0 = none
};

// `newNetworkPlayer`: an instance with kVLCArguments, a media that pulls the
// input through the media read callback (the input is entered in the input
// registry first), a player on it whose decoded audio (S16N, 48000 Hz, mono)
// goes to the audio callback with `bridgeID`. On error `out` holds what was
// created so far, for the caller to release.
base::Status newNetworkPlayer(const vlcAPI& api, const std::shared_ptr<networkAudioInput>& input,
                              std::uintptr_t bridgeID, NetworkPlayer& out);

// `runVLCReceiver`: one attempt. With a second path set on the server
// (AudioServer::linkPaths) when it starts, it reads both and merges them
// (receive/path_merge.h). Succeeds only when it returned because the
// live flag went false; otherwise the error says why the attempt ended.
base::Status runVLCReceiver(const ReceiveParts& parts, std::string_view streamID, core::Latency latency,
                            std::uint32_t waveDevice, const LiveFlag& live, const ReceiveHooks& hooks);

}  // namespace receive
