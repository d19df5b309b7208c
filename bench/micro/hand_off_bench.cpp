// The per-packet steps between a link's tasks, with every allocation
// counted: global operator new is replaced by one that counts its calls, and
// each benchmark reports `allocs_per_item` over its timed loop (after a
// warm-up round outside it). The send and receive paths should show 0:
//   muxer      one 20 ms Opus frame written into its ring slot
//   ring       one SRT payload handed from the network reader to libVLC's
//              read (push, take, release), as the network input does
//   meter      one 20 ms block into the lock-free send meter
//   chunker    one 20 ms chunk read into the receive playback's chunk
//              queue and taken from it
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <stop_token>
#include <vector>

#include "audio/level_meter.h"
#include "audio/pcm_buffer.h"
#include "base/byte_stream.h"
#include "base/signal.h"
#include "base/spsc_ring.h"
#include "transport/opus_ts_muxer.h"

namespace {

std::atomic<std::uint64_t> gAllocations{0};

}  // namespace

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Counts what the timed loop allocates, and reports it per item.
class AllocationCount {
 public:
  AllocationCount() : start_(gAllocations.load(std::memory_order_relaxed)) {}
  void report(benchmark::State& state, std::int64_t items) const {
    const auto n = gAllocations.load(std::memory_order_relaxed) - start_;
    state.counters["allocs_per_item"] = items > 0 ? static_cast<double>(n) / static_cast<double>(items) : 0.0;
  }

 private:
  std::uint64_t start_;
};

void BM_MuxerFrameIntoSlot(benchmark::State& state) {
  const std::vector<std::uint8_t> packet(static_cast<std::size_t>(state.range(0)), 0x5a);
  transport::opusTSMuxer muxer;
  base::SpscRing ring(4, transport::opusTSMuxer::maxFrameBytes(1275));
  std::span<const std::uint8_t> taken;
  // Warm-up: the program tables are built on first use.
  ring.commit(muxer.frameInto(packet, ring.reserveDroppingOldest()));
  (void)ring.tryTake(taken);
  ring.release();
  const AllocationCount count;
  for (auto _ : state) {
    const auto slot = ring.reserveDroppingOldest();
    ring.commit(muxer.frameInto(packet, slot));
    (void)ring.tryTake(taken);
    benchmark::DoNotOptimize(taken.data());
    ring.release();
  }
  count.report(state, state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MuxerFrameIntoSlot)->Arg(240)->Arg(1275);

void BM_RingPayloadHandOff(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(1316, 0x47);
  std::vector<std::uint8_t> into(static_cast<std::size_t>(state.range(0)));
  base::SpscRing ring(32, payload.size());
  const std::stop_token never;
  const AllocationCount count;
  for (auto _ : state) {
    (void)ring.push(payload, never);
    std::span<const std::uint8_t> entry;
    (void)ring.take(entry, never);
    // libVLC reads it out in pieces of its own size.
    for (std::size_t off = 0; off < entry.size(); off += into.size()) {
      const std::size_t n = std::min(into.size(), entry.size() - off);
      std::memcpy(into.data(), entry.data() + off, n);
    }
    benchmark::DoNotOptimize(into.data());
    ring.release();
  }
  count.report(state, state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingPayloadHandOff)->Arg(1316)->Arg(188);

void BM_MeterUnlessStopped(benchmark::State& state) {
  std::vector<std::uint8_t> pcm(1920);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 37);
  audio::LevelMeter meter;
  const std::stop_source running;
  const AllocationCount count;
  for (auto _ : state) benchmark::DoNotOptimize(audio::meterUnlessStopped(meter, pcm, running.get_token()));
  count.report(state, state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeterUnlessStopped);

// An endless stream of PCM in 20 ms reads.
class EndlessPCM final : public base::ByteStream {
 public:
  base::Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min<std::size_t>(into.size(), audio::kPCMChunkBytes);
    std::memset(into.data(), 0x11, n);
    return n;
  }
};

void BM_ChunkQueueHandOff(benchmark::State& state) {
  EndlessPCM stream;
  base::Signal stop;
  auto chunker = audio::startPCMBuffer(stream, stop, audio::kPCMChunkBytes, 4);
  std::span<const std::uint8_t> chunk;
  for (int i = 0; i < 8; ++i) (void)chunker->chunks().take(chunk);
  const AllocationCount count;
  for (auto _ : state) {
    (void)chunker->chunks().take(chunk);
    benchmark::DoNotOptimize(chunk.data());
  }
  count.report(state, state.iterations());
  state.SetItemsProcessed(state.iterations());
  chunker->chunks().release();
  stop.close();
  chunker.reset();
}
BENCHMARK(BM_ChunkQueueHandOff)->UseRealTime();

}  // namespace
