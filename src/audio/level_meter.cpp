#include "audio/level_meter.h"

#include "base/clock.h"

#include <cmath>
#include <cstdlib>

namespace audio {

void LevelMeter::clear() {
  rms.store(0);
  peak.store(0);
  updated.store(0);
  silentSince.store(0);
}

int32_t levelFromAmplitude(double amplitude) {
  if (amplitude < kLevelFloorAmplitude) return 0;
  // The operands and their order are fixed so that every build gives the
  // same integers at the edges of the scale (e.g. the floor itself is a hair
  // below 0 and −47 dBFS gives 20).
  const double level = 1000.0 * (20.0 * (0.4342944819032518 * std::log(amplitude)) + 48.0) / 48.0;
  if (level >= kLevelMax) return kLevelMax;
  if (level <= 0.0) return 0;
  return static_cast<int32_t>(level);
}

void updatePCMLevel(std::span<const uint8_t> pcm, LevelMeter& meter) {
  const std::size_t n = pcm.size() / 2;
  if (n == 0) return;

  double sumSquares = 0.0;
  int32_t peakMagnitude = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int32_t s = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i]) |
                                           (static_cast<uint16_t>(pcm[2 * i + 1]) << 8));
    sumSquares += static_cast<double>(s) * static_cast<double>(s);
    const int32_t magnitude = s < 0 ? -s : s;  // −32768 gives 32768
    if (magnitude > peakMagnitude) peakMagnitude = magnitude;
  }

  constexpr double kScale = 1.0 / 32768.0;
  const int32_t targetRMS = levelFromAmplitude(std::sqrt(sumSquares / static_cast<double>(n)) * kScale);
  const int32_t targetPeak = levelFromAmplitude(peakMagnitude * kScale);

  // Fast attack, slow release: at 50 updates a second the needle follows a
  // rise within a few blocks and falls back smoothly.
  const int32_t oldRMS = meter.rms.load();
  const double factor = oldRMS < targetRMS ? 0.55 : 0.17;
  const double step = static_cast<double>(targetRMS - oldRMS) * factor;
  meter.rms.store(oldRMS + static_cast<int32_t>(std::lround(step)));

  const int32_t oldPeak = meter.peak.load();
  meter.peak.store(targetPeak >= oldPeak - 4 ? targetPeak : oldPeak - 4);

  const int64_t now = base::unixMillis();
  // The block's own level, not the smoothed one: the needle's release keeps
  // a few units for a while after the sound has gone.
  if (targetRMS != 0) {
    meter.silentSince.store(0);
  } else if (meter.silentSince.load() == 0) {
    meter.silentSince.store(now);
  }
  meter.updated.store(now);
}

void meterFromPCM(Meters& meters, std::span<const uint8_t> pcm, core::LinkId link) {
  updatePCMLevel(pcm, meters[link]);
}

bool meterUnlessStopped(LevelMeter& meter, std::span<const uint8_t> pcm, const std::stop_token& token) {
  if (token.stop_requested()) return false;
  updatePCMLevel(pcm, meter);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!token.stop_requested()) return true;
  meter.clear();
  return false;
}

void fenceAfterStop() noexcept { std::atomic_thread_fence(std::memory_order_seq_cst); }

void clearMeter(Meters& meters, core::LinkId link) { meters[link].clear(); }

void expireStaleMeters(Meters& meters, const LinkStates& states, int64_t nowMS) {
  for (const core::LinkId link : core::kAllLinks) {
    LevelMeter& meter = meters[link];
    if (states[link] != kLinkConnected) continue;
    const int64_t updated = meter.updated.load();
    // The send meter keeps its falling peak while RMS is 0; a receive meter
    // goes whenever it has a time of last update.
    const bool stale = core::isReceiveLink(link) ? updated != 0 && nowMS - updated > kMeterStaleMS
                                                 : meter.rms.load() > 0 && nowMS - updated > kMeterStaleMS;
    if (stale) meter.clear();
  }
}

}  // namespace audio
