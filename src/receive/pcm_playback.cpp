#include "receive/pcm_playback.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "audio/level_meter.h"
#include "base/scope_exit.h"
#include "platform/thread.h"

namespace receive {

namespace {

using namespace std::chrono_literals;

// A chunk later than this is replaced by silence; the pre-roll tests
// liveness this often.
constexpr auto kChunkWait = 20ms;
// The longest one wait for a written buffer lasts before the live flag and
// the stall limit are looked at again; the device wakes the wait as soon as
// the buffer has played.
constexpr auto kDoneWait = 20ms;
// The most one look at a buffer that is not back may add to the output's
// stall time. A gap between two looks far longer than one wait is time this
// program did not run (stopped with SIGSTOP, a suspended session, a machine
// too busy to schedule it): the output could not hand anything back while
// we were not looking, so that gap does not count against it.
constexpr auto kStallStepLimit = 250ms;

}  // namespace

// ---- PCMPipe --------------------------------------------------------------

base::Result<std::size_t> PCMPipe::read(std::span<std::uint8_t> into) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return readerClosed_ || !pending_.empty() || writerClosed_; });
  if (readerClosed_) return base::fail("canal de áudio fechado");
  if (pending_.empty()) return std::size_t{0};
  const std::size_t n = std::min(into.size(), pending_.size());
  std::memcpy(into.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  if (pending_.empty()) cv_.notify_all();
  return n;
}

base::Status PCMPipe::write(std::span<const std::uint8_t> data) {
  std::unique_lock lock(mu_);
  if (readerClosed_ || writerClosed_) return base::fail("canal de áudio fechado");
  if (data.empty()) return {};
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.empty() || readerClosed_; });
  if (!pending_.empty()) {
    // The reader went away mid-block: the caller's bytes are not ours to
    // keep pointing at.
    pending_ = {};
    return base::fail("canal de áudio fechado");
  }
  return {};
}

void PCMPipe::closeReader() {
  {
    std::lock_guard lock(mu_);
    readerClosed_ = true;
  }
  cv_.notify_all();
}

void PCMPipe::closeWriter() {
  {
    std::lock_guard lock(mu_);
    writerClosed_ = true;
  }
  cv_.notify_all();
}

// ---- BridgePump -----------------------------------------------------------

BridgePump::BridgePump(std::shared_ptr<vlcBridge> bridge)
    : bridge_(std::move(bridge)), task_([this](std::stop_token token) { run(std::move(token)); }) {}

BridgePump::~BridgePump() {
  bridge_->close();
  pipe_.closeReader();
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void BridgePump::run(std::stop_token token) {
  platform::nameThisThread("dv-pump");
  (void)platform::raiseThisAudioThread();
  while (!bridge_->quit.isClosed()) {
    // close() closes the frames too, so this sleeps until a block comes or
    // the bridge is closed.
    auto block = bridge_->frames.receive(token);
    if (!block) break;
    if (!pipe_.write(*block.value)) break;
    bridge_->recycle(std::move(*block.value));
  }
  // The chunker reads end of stream, not an error.
  pipe_.closeWriter();
  ended_.close();
}

std::unique_ptr<BridgePump> bridgeToPipe(std::shared_ptr<vlcBridge> bridge) {
  return std::make_unique<BridgePump>(std::move(bridge));
}

// ---- latency --------------------------------------------------------------

int localPrerollPackets(core::Latency latency) { return static_cast<int>((latency.ms() + 19) / 20); }

std::size_t chunkQueueCapacity(core::Latency latency) {
  return static_cast<std::size_t>(localPrerollPackets(latency)) + 5;
}

// ---- DelayKeeper ----------------------------------------------------------

namespace {

// Every sample at or below the meter's floor (−48 dBFS): dropping the chunk
// is not heard.
bool quiet(std::span<const std::uint8_t> pcm) {
  constexpr int kFloor = static_cast<int>(audio::kLevelFloorAmplitude * 32768.0);
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto sample = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
    if (std::abs(static_cast<int>(sample)) > kFloor) return false;
  }
  return true;
}

}  // namespace

void DelayKeeper::restart() {
  seen_ = 0;
  lowest_ = 0;
}

void DelayKeeper::holdOutputDepth(std::size_t chunks) {
  target_ = chunks < preroll_ ? preroll_ - chunks : 1;
}

void DelayKeeper::observe(std::size_t waiting) {
  if (pending_ > 0) {
    if (quietSearch_ > 0) --quietSearch_;
    return;
  }
  lowest_ = seen_ == 0 ? waiting : std::min(lowest_, waiting);
  if (++seen_ < kDelayGraceChunks) return;
  if (lowest_ > target_) {
    pending_ = lowest_ - target_;
    quietSearch_ = kDelayGraceChunks;
  }
  restart();
}

bool DelayKeeper::drop(std::span<const std::uint8_t> chunk, std::size_t waiting) {
  if (pending_ == 0) return false;
  if (waiting < target_) {
    // The surplus went by itself (the source paused): nothing to drop.
    pending_ = 0;
    restart();
    return false;
  }
  if (quietSearch_ > 0 && !quiet(chunk)) return false;
  --pending_;
  ++dropped_;
  if (pending_ == 0) restart();
  return true;
}

// ---- playback -------------------------------------------------------------

Preroll collectPCMPreroll(base::SpscRing& chunks, int count, const std::function<bool()>& live) {
  const std::size_t wanted = count < 1 ? 1 : static_cast<std::size_t>(count);
  for (;;) {
    if (!live()) return Preroll{};
    const auto status = chunks.waitForEntries(wanted, {}, base::deadlineIn(kChunkWait));
    if (status == base::ChannelStatus::ok) return Preroll{wanted, true};
    if (status == base::ChannelStatus::closed) {
      const std::size_t came = chunks.size();
      return Preroll{came, came > 0};
    }
  }
}

bool playPCMWithLatency(PCMPipe& pipe, std::uint32_t device, const std::atomic<bool>& live,
                        const MeterHook& meter, const ClearHook& clear, const ReadyStep& ready,
                        core::Latency latency, audio::WaveOutDriver* driver, const DelayHook& delay) {
  const auto isLive = [&] { return live.load(std::memory_order_acquire); };
  base::ScopeExit clearLevels([&] {
    if (clear) clear();
  });

  base::Signal stop;
  std::unique_ptr<audio::PCMBuffer> chunker;
  base::ScopeExit endChunker([&] {
    stop.close();
    // The chunker may be waiting in the pipe for audio that will never come.
    pipe.closeReader();
    chunker.reset();
  });
  // The pre-roll waits in the queue itself, with the queue's own room behind it.
  chunker = audio::startPCMBuffer(pipe, stop, audio::kPCMChunkBytes,
                                  static_cast<std::size_t>(localPrerollPackets(latency)) + chunkQueueCapacity(latency));
  auto& chunks = chunker->chunks();

  Preroll preroll = collectPCMPreroll(chunks, localPrerollPackets(latency), isLive);
  if (!preroll.ok || !isLive()) return true;

  std::unique_ptr<audio::WaveOutDriver> systemDriver;
  if (!driver) {
    systemDriver = audio::systemWaveOut();
    driver = systemDriver.get();
  }
  auto opened = driver->open(device);
  if (!opened) return false;
  audio::WaveOut& out = **opened;
  base::ScopeExit closeOutput([&] { out.close(); });

  for (int i = 0; i < audio::kWaveOutBufferCount; ++i) {
    if (out.prepare(i) != audio::kMMNoError) {
      out.reset();
      for (int j = 0; j < i; ++j) out.unprepare(j);
      return false;
    }
  }
  base::ScopeExit releaseBuffers([&] {
    out.reset();
    for (int i = 0; i < audio::kWaveOutBufferCount; ++i) out.unprepare(i);
  });

  if (ready) ready();

  std::array<bool, audio::kWaveOutBufferCount> written{};
  // What goes out when a chunk is late.
  static constexpr std::array<std::uint8_t, audio::kPCMChunkBytes> kSilence{};
  DelayKeeper keeper(localPrerollPackets(latency));
  std::size_t taken = 0;         // chunks handed to the output so far
  bool outputDepthKnown = false;  // the output has kept us waiting once
  int index = 0;
  while (isLive()) {
    if (written[index]) {
      if (!outputDepthKnown && !out.done(index)) {
        outputDepthKnown = true;
        keeper.holdOutputDepth(taken);
      }
      bool played = true;
      base::Clock::duration stalled{};
      auto lookedAt = base::Clock::now();
      while (!out.waitDone(index, kDoneWait)) {
        if (!isLive()) {
          played = false;
          break;
        }
        // A buffer queued behind three others plays within 80 ms. One that
        // is still not back after this long, counted on time this program
        // ran, means the output stopped taking audio (a sound server that
        // hangs): the attempt ends as a failed output, is logged and
        // retried, instead of showing "conectado" over silence for ever.
        const auto now = base::Clock::now();
        stalled += std::min<base::Clock::duration>(now - lookedAt, kStallStepLimit);
        lookedAt = now;
        if (stalled >= kOutputStallLimit) return false;
      }
      if (!played) break;
      if (meter) meter(out.data(index));
    }

    const auto waiting = [&] { return chunks.size(); };
    keeper.observe(waiting());
    // The chunk is used in place in its queue slot until the next take.
    std::span<const std::uint8_t> chunk;
    for (;;) {
      const auto status = chunks.take(chunk, {}, base::deadlineIn(kChunkWait));
      if (status == base::ChannelStatus::closed) return true;
      if (status != base::ChannelStatus::ok) {
        if (!isLive()) break;
        // Late: 20 ms of silence keeps the device fed; the delay grows by it.
        chunk = kSilence;
        break;
      }
      if (!keeper.drop(chunk, waiting())) break;
    }
    if (!isLive()) break;
    if (delay) {
      delay(static_cast<std::int64_t>(waiting()) * 20, keeper.droppedChunks() * 20);
    }

    const audio::MMResult wrote = out.write(index, chunk);
    chunks.release();
    if (wrote != audio::kMMNoError) return false;
    ++taken;
    written[index] = true;
    index = (index + 1) % audio::kWaveOutBufferCount;
  }
  return true;
}

}  // namespace receive
