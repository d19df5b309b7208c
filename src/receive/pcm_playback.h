// Playing a receive session's decoded audio behind the link's latency.
//
//   libVLC ─▶ vlcBridge.frames ─▶ bridge pump ─▶ PCMPipe ─▶ chunker ─▶ chunk queue ─▶ playback ─▶ wave out
//
// The pump turns the bridge's blocks into one byte stream (the PCM pipe,
// which buffers nothing: a write returns once the chunker has read it all);
// the chunker (audio/pcm_buffer.h) cuts it into 20 ms chunks; the playback
// waits for ceil(latency / 20) chunks of pre-roll to wait in the chunk queue
// (a ring allocated once: nothing is allocated per chunk), opens the wave output and
// keeps its four 20 ms buffers busy. A chunk more than 20 ms late is replaced
// by 20 ms of silence. A source that runs ahead fills the chunk queue, then
// the pipe stalls the pump, and the bridge drops its oldest blocks. Audio
// that piled up while the output stood still (a sink resuming, a stalled
// server) is dropped again by the delay keeper, so the delay comes back to
// the latency instead of staying longer for the rest of the session.
//
// Session use (the order matters for the joins):
//   auto pump = bridgeToPipe(bridge);
//   std::jthread playback([&] { result = playPCMWithLatency(pump->pipe(), device, live, ...); });
//   ...
//   bridge->close(); pump->pipe().closeReader();   // ends pump, chunker and a waiting playback
//   playback.join(); pump.reset();                 // the pipe outlives its reader
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "audio/pcm_buffer.h"
#include "audio/wave_out.h"
#include "base/byte_stream.h"
#include "base/signal.h"
#include "core/link_values.h"
#include "receive/vlc_api.h"

namespace receive {

// ---- the PCM pipe --------------------------------------------------------

// A synchronous in-memory byte pipe: no buffer of its own. One writer (the
// pump) and one reader (the chunker) at a time.
class PCMPipe final : public base::ByteStream {
 public:
  PCMPipe() = default;
  PCMPipe(const PCMPipe&) = delete;
  PCMPipe& operator=(const PCMPipe&) = delete;

  // Blocks until bytes are written, the writing end is closed (0: end of
  // stream, after everything written was read) or the reading end is closed
  // (an error).
  base::Result<std::size_t> read(std::span<std::uint8_t> into) override;

  // Returns once the reader has taken every byte. Fails when the reading end
  // is closed (before or while waiting) or the writing end was closed.
  base::Status write(std::span<const std::uint8_t> data);

  // Both idempotent; each wakes whoever waits on the other end.
  void closeReader();
  void closeWriter();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const std::uint8_t> pending_;  // what the waiting writer still offers
  bool readerClosed_ = false;
  bool writerClosed_ = false;
};

// ---- the bridge pump -----------------------------------------------------

// Owns the pump task and the pipe. The task ends when the bridge's quit is
// closed, a write fails (reading end closed) or the owner goes; it then
// closes the pipe's writing end and `ended`.
class BridgePump {
 public:
  explicit BridgePump(std::shared_ptr<vlcBridge> bridge);
  // Closes the bridge and the pipe's reading end, then joins the task.
  // Whoever reads the pipe must have stopped doing so.
  ~BridgePump();
  BridgePump(const BridgePump&) = delete;
  BridgePump& operator=(const BridgePump&) = delete;

  // The pipe's reading end.
  PCMPipe& pipe() noexcept { return pipe_; }
  // Closed once the pump task has ended (the pump-ended queue).
  base::Signal& ended() noexcept { return ended_; }

 private:
  void run(std::stop_token token);

  std::shared_ptr<vlcBridge> bridge_;
  PCMPipe pipe_;
  base::Signal ended_;
  std::jthread task_;  // last: started once everything above exists
};

// bridgeToPipe: starts the pump on `bridge`.
std::unique_ptr<BridgePump> bridgeToPipe(std::shared_ptr<vlcBridge> bridge);

// ---- latency -------------------------------------------------------------

// localPrerollPackets: ceil(L / 20) chunks for the latency L.
int localPrerollPackets(core::Latency latency);

// The chunk queue's room behind the pre-roll for a latency: pre-roll + 5
// (the pre-roll itself waits in the queue too, so the queue holds twice the
// pre-roll and 5).
std::size_t chunkQueueCapacity(core::Latency latency);

// ---- holding the delay ---------------------------------------------------

// How many hand-overs (20 ms of output each) the chunks waiting for the
// output must all stay above the pre-roll before the surplus is dropped,
// and how many more a pending drop waits for a quiet chunk before it takes
// any chunk.
inline constexpr int kDelayGraceChunks = 50;

// Decides which chunks the playback drops to hold its delay at the
// pre-roll. A source paced by the sender delivers as fast as the output
// plays, so whatever piles up while the output stands still stays queued
// for good unless something drops it. The keeper looks at the number of
// chunks waiting (the pre-roll list and the chunk queue) once per
// hand-over; when for kDelayGraceChunks hand-overs in a row none of them
// was at or below the pre-roll, the smallest surplus of that stretch is
// dropped: quiet chunks (every sample at or below the meter's floor) first,
// any chunk once no quiet one came for kDelayGraceChunks more hand-overs.
// Jitter that dips to the pre-roll now and then drops nothing.
//
// What the output itself holds counts too: a start takes as many chunks
// from the pre-roll at once as the output accepts before it first makes the
// playback wait (its buffers, and whatever the sound server asks for on top
// of them); from then on, what waits is the pre-roll less those. The
// playback tells the keeper that depth (holdOutputDepth), and the keeper
// holds the chunks waiting at that level after a stall, not at the whole
// pre-roll.
class DelayKeeper {
 public:
  explicit DelayKeeper(int prerollChunks) : preroll_(prerollChunks < 1 ? 1 : prerollChunks), target_(preroll_) {}

  // The output took `chunks` before it first kept the playback waiting:
  // from now on the chunks waiting are held at the pre-roll less those, and
  // at one at least.
  void holdOutputDepth(std::size_t chunks);

  // Before each chunk is taken for the output: `waiting` chunks wait.
  void observe(std::size_t waiting);
  // After a chunk was taken (`waiting` chunks are still behind it): true
  // when it is dropped instead of played. Silence put in for a late chunk
  // is never offered.
  bool drop(std::span<const std::uint8_t> chunk, std::size_t waiting);

  std::int64_t droppedChunks() const noexcept { return dropped_; }
  std::size_t target() const noexcept { return target_; }

 private:
  void restart();

  const std::size_t preroll_;
  std::size_t target_;
  int seen_ = 0;                // hand-overs in the current stretch
  std::size_t lowest_ = 0;      // the fewest chunks waiting in it
  std::size_t pending_ = 0;     // surplus still to drop
  int quietSearch_ = 0;         // hand-overs left to wait for a quiet chunk
  std::int64_t dropped_ = 0;
};

// ---- playback ------------------------------------------------------------

struct Preroll {
  std::size_t chunks = 0;  // chunks waiting in the queue, at most the count asked for
  bool ok = false;
};

// collectPCMPreroll: waits until `count` chunks wait in the queue (they stay
// there, in order, for the playback to take), testing `live` at least every
// 20 ms. Not live: no chunks, not ok. Queue closed early: what came, ok when
// at least one did.
Preroll collectPCMPreroll(base::SpscRing& chunks, int count, const std::function<bool()>& live);

using MeterHook = std::function<void(std::span<const std::uint8_t> pcm)>;
using ClearHook = std::function<void()>;
using ReadyStep = std::function<void()>;
// After each chunk handed to the output: the audio waiting for it (the
// pre-roll list and the chunk queue) and the surplus dropped so far, in ms.
using DelayHook = std::function<void(std::int64_t waitingMS, std::int64_t droppedMS)>;

// The longest a written buffer may take to be played before the output
// counts as failed, counted on time the program ran: a freeze of the
// program itself (its clock jumps while it is stopped) is not the output's.
inline constexpr std::chrono::milliseconds kOutputStallLimit{3000};

// playPCMWithLatency: plays `pipe` on wave output `device` (kWaveMapper: the
// system's default) behind the latency pre-roll, until the stream ends or
// `live` turns false (true), or the output cannot be opened, prepared or
// written, or stops playing what it was given for kOutputStallLimit
// (false). True also when the pre-roll never came. `meter` gets
// every buffer once it has played; `clear` runs whenever playback ends;
// `ready` (may be empty) once the output is open. On its way out it closes
// the pipe's reading end, which ends the pump: the session ends on any
// playback result anyway, and this way the chunker can always be joined.
// `driver` null: audio::systemWaveOut(). `delay` (may be empty): see
// DelayHook; the surplus it reports is what a DelayKeeper dropped.
bool playPCMWithLatency(PCMPipe& pipe, std::uint32_t device, const std::atomic<bool>& live,
                        const MeterHook& meter, const ClearHook& clear, const ReadyStep& ready,
                        core::Latency latency, audio::WaveOutDriver* driver = nullptr,
                        const DelayHook& delay = {});

}  // namespace receive
