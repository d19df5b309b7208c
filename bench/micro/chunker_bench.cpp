// What the PCM chunker costs per 20 ms chunk: its task reads a byte stream in
// the reads the source gives (FFmpeg's pipe, the receive bridge's pipe), cuts
// it into 1920-byte chunks and hands them over through the chunk queue, to a
// consumer that takes them as they come.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "audio/pcm_buffer.h"
#include "base/byte_stream.h"
#include "base/signal.h"

namespace {

// `total` bytes of PCM in reads of at most `readBytes`, then the end.
class MemoryStream final : public base::ByteStream {
 public:
  MemoryStream(std::size_t total, std::size_t readBytes) : left_(total), readBytes_(readBytes) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min({left_, readBytes_, into.size()});
    std::memset(into.data(), 0x11, n);
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
  std::size_t readBytes_;
};

void BM_ChunkerSecond(benchmark::State& state) {
  // One second of 48 kHz mono PCM: 50 chunks.
  constexpr std::size_t kSecond = 96000;
  const auto readBytes = static_cast<std::size_t>(state.range(0));
  int64_t chunks = 0;
  for (auto _ : state) {
    MemoryStream stream(kSecond, readBytes);
    base::Signal stop;
    auto chunker = audio::startPCMBuffer(stream, stop, audio::kPCMChunkBytes, 4);
    std::span<const std::uint8_t> chunk;
    while (chunker->chunks().take(chunk) == base::ChannelStatus::ok) {
      benchmark::DoNotOptimize(chunk.data());
      ++chunks;
    }
    stop.close();
    chunker.reset();
  }
  state.SetItemsProcessed(chunks);  // items/s: chunks a second
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSecond));
}
// 10 ms and 20 ms of FFmpeg's capture, and a pipe's 64 KiB.
BENCHMARK(BM_ChunkerSecond)->Arg(960)->Arg(1920)->Arg(3840)->Arg(65536)->UseRealTime();

}  // namespace
