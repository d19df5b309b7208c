// Test tones and audio measurements for checks that listen to what came out.
//
// The program's PCM is 16-bit signed little-endian mono at 48 kHz. These
// helpers make a sine in that format and measure what a decoder or a sound
// device gave back: its frequency and its level.
//
// Levels are in dBFS relative to digital full scale 32768, the same reference
// as the level meters: 20·log10(amplitude / 32768). A sine's RMS is therefore
// 3.01 dB below its peak (a full-scale sine reads −3.01 dBFS RMS).
//
// Typical end-to-end check:
//   auto pcm = tone::sinePCM(997.0, -12.0, 48000);      // 1 s at −12 dBFS peak
//   ... send it, receive `got` (bytes) ...
//   auto s = tone::samplesFromPCM(got);
//   auto mid = tone::window(s, 0.5, 1.0);                 // skip the start-up
//   EXPECT_NEAR(tone::measureFrequency(mid), 997.0, 1.0);
//   EXPECT_NEAR(tone::rmsDbfs(mid), tone::sineRmsDbfs(-12.0), 1.0);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace tone {

inline constexpr int kSampleRate = 48000;

// `count` samples of a sine of `frequencyHz` whose peak is `peakDbfs`,
// starting at phase `phaseRadians`: sample i is
// round(32768·10^(peakDbfs/20)·sin(2π·f·i/rate + phase)), clipped to the
// 16-bit range (so 0 dBFS touches +32767 and −32768).
std::vector<int16_t> sineSamples(double frequencyHz, double peakDbfs, std::size_t count,
                                 double phaseRadians = 0.0, int sampleRate = kSampleRate);

// The same as 16-bit little-endian bytes (2 × count bytes).
std::vector<uint8_t> sinePCM(double frequencyHz, double peakDbfs, std::size_t count,
                             double phaseRadians = 0.0, int sampleRate = kSampleRate);

// Little-endian bytes <-> samples. An odd last byte is ignored.
std::vector<int16_t> samplesFromPCM(std::span<const uint8_t> pcm);
std::vector<uint8_t> pcmFromSamples(std::span<const int16_t> samples);

// Reads a raw s16le file whole (e.g. what `ffmpeg -f s16le` wrote); nullopt
// when it cannot be read.
std::optional<std::vector<int16_t>> readRawPCM(const std::filesystem::path& path);

// The part of `samples` from `startSeconds` lasting `seconds`, clipped to
// what exists (empty when it starts past the end).
std::span<const int16_t> window(std::span<const int16_t> samples, double startSeconds,
                                double seconds, int sampleRate = kSampleRate);

// RMS level in dBFS, 20·log10(√(mean s²) / 32768); −infinity for silence or
// an empty span.
double rmsDbfs(std::span<const int16_t> samples);

// Peak level in dBFS, 20·log10(max |s| / 32768); −infinity for silence.
double peakDbfs(std::span<const int16_t> samples);

// The RMS level in dBFS of a sine whose peak is `peakDbfs`.
double sineRmsDbfs(double peakDbfs);

// Frequency in Hz of the strongest tone in `samples` (DC removed). A coarse
// peak from a Hann-windowed FFT is refined by maximising the windowed
// spectrum's magnitude over a continuous frequency (golden-section search),
// which for a clean tone is accurate to better than 0.01 Hz over 1 s and
// to well under 1 Hz over 100 ms. Returns 0 for silence or fewer than 16
// samples.
double measureFrequency(std::span<const int16_t> samples, int sampleRate = kSampleRate);

// The median of `measure` (measureFrequency, rmsDbfs, ...) over the whole
// half-second windows of `samples`: one glitch of a busy machine (a buffer
// lost while it stalls) cannot move it, while a wrong pitch or level shows
// in every window. 0 when there is no whole window.
template <class Measure>
double medianOverHalfSeconds(std::span<const int16_t> samples, Measure measure) {
  std::vector<double> found;
  const std::size_t step = kSampleRate / 2;
  for (std::size_t at = 0; at + step <= samples.size(); at += step) found.push_back(measure(samples.subspan(at, step)));
  if (found.empty()) return 0.0;
  std::sort(found.begin(), found.end());
  return found[found.size() / 2];
}

// The tone's frequency, as medianOverHalfSeconds with measureFrequency.
double medianFrequency(std::span<const int16_t> samples);

// What a recording of one continuous sine shows of its interruptions.
struct Continuity {
  int gaps = 0;              // stretches of kGapMS or longer without the tone
  double longestGapMS = 0;
  int discontinuities = 0;   // steps in the sine's phase away from any gap: audio lost or repeated
  std::vector<double> atMS;  // where each gap and discontinuity begins, in order found
};
inline constexpr double kGapMS = 10.0;

// Finds them in `samples` of a sine of about `frequencyHz` (refined by
// measureFrequency) and peak amplitude `peakDbfs`. A gap is a run of
// samples all below a twentieth of the amplitude (the tone never stays
// there for more than a sample or two). A discontinuity: the sine's phase,
// fitted over every 2 ms block, stepping by more than 0.15 rad between two
// blocks 2 ms apart (a lost 20 ms of 997 Hz steps it by 0.38 rad; codec
// noise moves it by thousandths); steps within 10 ms of each other or of a
// gap count once, or not at all. Pick a frequency whose period does not
// divide 20 ms (997 Hz, not 1000 Hz), or lost whole chunks leave no step.
Continuity measureContinuity(std::span<const int16_t> samples, double frequencyHz, double peakDbfs,
                             int sampleRate = kSampleRate);

}  // namespace tone
