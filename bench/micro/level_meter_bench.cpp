// What metering one 20 ms block (960 samples) costs the audio tasks: the send
// meter and each receive link run it 50 times a second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/level_meter.h"
#include "audio/pcm_buffer.h"

namespace {

// Builds 960 samples of a 997 Hz sine at 48 kHz, peaking at 8192, a quarter of the 16-bit full
// scale. The benchmark calls it once before its timed loop, so the cost of the sine stays out of
// the figures.
std::vector<std::uint8_t> toneBlock() {
  std::vector<std::uint8_t> pcm(audio::kPCMChunkBytes);
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
    const auto s = static_cast<int16_t>(8192.0 * std::sin(2.0 * M_PI * 997.0 * static_cast<double>(i) / 48000.0));
    // Low byte first: a sample of 4660 (0x1234) is stored as 0x34, 0x12.
    pcm[2 * i] = static_cast<std::uint8_t>(s & 0xff);
    pcm[2 * i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xff);
  }
  return pcm;
}

void BM_MeterBlock(benchmark::State& state) {
  const auto pcm = toneBlock();
  audio::Meters meters;
  for (auto _ : state) audio::meterFromPCM(meters, pcm, core::LinkId::send);
  // Reading the level after the loop gives the optimizer a use of the metering's result.
  benchmark::DoNotOptimize(meters[core::LinkId::send].rms.load());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pcm.size()));
}
BENCHMARK(BM_MeterBlock);

void BM_MeterSilence(benchmark::State& state) {
  // All samples are zero, so the RMS is zero: the edge case beside the tone.
  const std::vector<std::uint8_t> pcm(audio::kPCMChunkBytes, 0);
  audio::Meters meters;
  for (auto _ : state) audio::meterFromPCM(meters, pcm, core::LinkId::receive1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeterSilence);

}  // namespace
