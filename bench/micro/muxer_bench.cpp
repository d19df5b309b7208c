// What one 20 ms Opus frame costs the native sender's muxer: the frame's
// transport stream packets, with the program tables every fifth frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "transport/opus_ts_muxer.h"

namespace {

void BM_MuxerFrame(benchmark::State& state) {
  // 96 kb/s is 240 bytes per 20 ms frame; the argument is the packet size.
  const std::vector<std::uint8_t> packet(static_cast<std::size_t>(state.range(0)), 0x5a);
  transport::opusTSMuxer muxer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto ts = muxer.frame(packet);
    bytes += ts.size();
    benchmark::DoNotOptimize(ts.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MuxerFrame)->Arg(80)->Arg(240)->Arg(640)->Arg(1275);

void BM_MpegCRC32(benchmark::State& state) {
  const std::vector<std::uint8_t> section(static_cast<std::size_t>(state.range(0)), 0xa5);
  for (auto _ : state) benchmark::DoNotOptimize(transport::mpegCRC32(section));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MpegCRC32)->Arg(20)->Arg(188);

}  // namespace
