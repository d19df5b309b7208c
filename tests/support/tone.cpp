/*
 * Generates 16-bit sine signals and measures recorded ones for level, frequency and breaks.
 * Samples are handled as int16_t; raw PCM is converted at the edges, two bytes per sample with the
 * low byte first. measureFrequency takes a coarse peak from an FFT and refines it by evaluating
 * single frequencies on the windowed samples. measureContinuity uses that result to follow the
 * phase of the sine, after it has located the quiet stretches.
 */
#include "support/tone.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

namespace tone {

namespace {

// The level that counts as 0 dBFS; the largest positive sample, 32767, lies just below it.
constexpr double kFullScale = 32768.0;

double toDbfs(double amplitude) {
  // Silence has no finite level. Otherwise 16384, half of full scale, gives 20·log10(0.5) = −6.02.
  if (amplitude <= 0.0) return -std::numeric_limits<double>::infinity();
  return 20.0 * std::log10(amplitude / kFullScale);
}

// Plain complex product: the library's operator* guards against infinities
// and NaNs through a slow call, which these finite values never need.
inline std::complex<double> mul(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// In-place iterative radix-2 FFT; `a.size()` must be a power of two.
void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  // Puts the input into bit-reversed order: j is i with its bits mirrored, so for n = 8 it runs 4,
  // 2, 6, 1, 5, 3, 7. Swapping only when i < j exchanges each pair once instead of twice.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Each round joins neighbouring transforms of length len / 2 into ones of length len, until one
  // spans the whole input.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len / 2;
    std::vector<std::complex<double>> twiddle(half);
    for (std::size_t k = 0; k < half; ++k) {
      twiddle[k] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(len));
    }
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < half; ++k) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = mul(a[i + k + half], twiddle[k]);
        a[i + k] = u + v;
        a[i + k + half] = u - v;
      }
    }
  }
}

// |Σ x[i]·e^(−j·ω·i)| for one angular frequency ω (radians per sample). The
// phasor is advanced by multiplication and renormalised now and then, which
// keeps the error far below what the search needs.
double magnitudeAt(const std::vector<double>& x, double omega) {
  const std::complex<double> step = std::polar(1.0, -omega);
  std::complex<double> phasor(1.0, 0.0);
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    re += x[i] * phasor.real();
    im += x[i] * phasor.imag();
    phasor = mul(phasor, step);
    if ((i & 1023) == 1023) phasor /= std::abs(phasor);
  }
  return std::hypot(re, im);
}

}  // namespace

std::vector<int16_t> sineSamples(double frequencyHz, double peakDbfs, std::size_t count,
                                 double phaseRadians, int sampleRate) {
  const double peak = kFullScale * std::pow(10.0, peakDbfs / 20.0);
  std::vector<int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    const double v = std::round(peak * std::sin(2.0 * std::numbers::pi * frequencyHz * t + phaseRadians));
    // At 0 dBFS the crest rounds to 32768, which int16_t cannot hold; it becomes 32767 instead of
    // wrapping to −32768.
    out[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return out;
}

std::vector<uint8_t> sinePCM(double frequencyHz, double peakDbfs, std::size_t count,
                             double phaseRadians, int sampleRate) {
  return pcmFromSamples(sineSamples(frequencyHz, peakDbfs, count, phaseRadians, sampleRate));
}

std::vector<int16_t> samplesFromPCM(std::span<const uint8_t> pcm) {
  // An odd byte at the end is dropped.
  std::vector<int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Assembled by hand, so the result does not depend on the host's byte order: the bytes 00 80
    // make 0x8000, which is −32768.
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i]) |
                                  (static_cast<uint16_t>(pcm[2 * i + 1]) << 8));
  }
  return out;
}

std::vector<uint8_t> pcmFromSamples(std::span<const int16_t> samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto u = static_cast<uint16_t>(samples[i]);
    out[2 * i] = static_cast<uint8_t>(u & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  return out;
}

// Gives nullopt when the file cannot be opened or read; an empty file gives an empty vector.
std::optional<std::vector<int16_t>> readRawPCM(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return samplesFromPCM(bytes);
}

std::span<const int16_t> window(std::span<const int16_t> samples, double startSeconds, double seconds,
                                int sampleRate) {
  // Times are rounded to whole samples, so 0.5 s at 48000 Hz is 24000. A negative start counts as
  // 0 and a stretch past the end is cut short. The result points into the caller's samples, which
  // must outlive it.
  const auto start = static_cast<std::size_t>(std::max(0.0, std::round(startSeconds * sampleRate)));
  if (start >= samples.size()) return {};
  const auto length = static_cast<std::size_t>(std::max(0.0, std::round(seconds * sampleRate)));
  return samples.subspan(start, std::min(length, samples.size() - start));
}

double rmsDbfs(std::span<const int16_t> samples) {
  if (samples.empty()) return -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (const int16_t s : samples) sum += static_cast<double>(s) * s;
  return toDbfs(std::sqrt(sum / static_cast<double>(samples.size())));
}

double peakDbfs(std::span<const int16_t> samples) {
  // Held in 32 bits because the magnitude of −32768 does not fit in int16_t.
  int32_t peak = 0;
  for (const int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int32_t>(s)));
  return toDbfs(peak);
}

// The RMS of a sine is its peak divided by √2, or 3.01 dB less: a peak of −20 gives −23.01.
double sineRmsDbfs(double peakDbfs) { return peakDbfs - 10.0 * std::log10(2.0); }

// Returns the strongest frequency in Hz, or 0 for fewer than 16 samples and for a constant signal.
double measureFrequency(std::span<const int16_t> samples, int sampleRate) {
  const std::size_t n = samples.size();
  if (n < 16) return 0.0;

  // A constant offset would spread into the lowest bins and could outweigh the tone, so it is
  // subtracted first.
  double mean = 0.0;
  for (const int16_t s : samples) mean += s;
  mean /= static_cast<double>(n);

  // Hann window: its side lobes fall fast, so harmonics and codec noise do
  // not pull the main lobe's maximum.
  std::vector<double> x(n);
  double energy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
    x[i] = (samples[i] - mean) * w;
    energy += x[i] * x[i];
  }
  if (energy == 0.0) return 0.0;

  // Zero-padded to a power of two: the coarse peak lies within half a bin of
  // the true one, so one bin either side stays inside the Hann main lobe
  // (half-width 2 bins of the unpadded length).
  std::size_t m = 1;
  while (m < n) m <<= 1;
  std::vector<std::complex<double>> spectrum(m);
  std::copy(x.begin(), x.end(), spectrum.begin());
  fft(spectrum);
  std::size_t best = 1;
  double bestMagnitude = -1.0;
  // Bin 0 is left out, and the upper half only mirrors the lower for real input. std::norm is the
  // squared magnitude, which has its maximum at the same bin.
  for (std::size_t k = 1; k < m / 2; ++k) {
    const double mag = std::norm(spectrum[k]);
    if (mag > bestMagnitude) {
      bestMagnitude = mag;
      best = k;
    }
  }

  // Within one padded bin either side the magnitude is unimodal: golden
  // section down to a bracket far narrower than any test needs.
  const double binOmega = 2.0 * std::numbers::pi / static_cast<double>(m);
  double lo = (static_cast<double>(best) - 1.0) * binOmega;
  double hi = (static_cast<double>(best) + 1.0) * binOmega;
  const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
  // As ratio² = 1 − ratio, one inner point of the old bracket is also an inner point of the new
  // one, so a round costs a single magnitudeAt. With 48000 samples at 48 kHz, m is 65536 and the
  // bracket starts 1.46 Hz wide; about 20 rounds bring it to 0.1 mHz.
  double a = hi - ratio * (hi - lo);
  double b = lo + ratio * (hi - lo);
  double fa = magnitudeAt(x, a);
  double fb = magnitudeAt(x, b);
  const double tolerance = 1e-4 * 2.0 * std::numbers::pi / sampleRate;  // 0.1 mHz
  while (hi - lo > tolerance) {
    // The larger value lies at b, so the maximum cannot be left of a.
    if (fa < fb) {
      lo = a;
      a = b;
      fa = fb;
      b = lo + ratio * (hi - lo);
      fb = magnitudeAt(x, b);
    } else {
      hi = b;
      b = a;
      fb = fa;
      a = hi - ratio * (hi - lo);
      fa = magnitudeAt(x, a);
    }
  }
  return (lo + hi) / 2.0 * sampleRate / (2.0 * std::numbers::pi);
}

double medianFrequency(std::span<const int16_t> samples) {
  return medianOverHalfSeconds(samples, [](std::span<const int16_t> w) { return measureFrequency(w); });
}

// Counts quiet gaps and phase jumps in a recorded sine. Gaps are found first, because a jump close
// to one belongs to it and is not counted again. atMS holds the starts of the gaps and then the
// jumps, so it is not in time order overall.
Continuity measureContinuity(std::span<const int16_t> samples, double frequencyHz, double peakDbfs,
                             int sampleRate) {
  Continuity out;
  const double amplitude = 32768.0 * std::pow(10.0, peakDbfs / 20.0);
  const double hz = samples.size() >= static_cast<std::size_t>(sampleRate)
                        ? measureFrequency(samples.first(static_cast<std::size_t>(sampleRate)), sampleRate)
                        : frequencyHz;
  constexpr double kPi = std::numbers::pi;
  // A wrong frequency makes the phase drift. The measured one is used when it is less than 5 Hz
  // off the nominal; an error of 5 Hz turns the phase by 2π·5·0.004 = 0.126 between blocks 4 ms
  // apart, below the 0.15 that counts as a jump.
  const double omega = 2.0 * kPi * (std::abs(hz - frequencyHz) < 5.0 ? hz : frequencyHz) / sampleRate;
  const std::size_t gapSamples = static_cast<std::size_t>(kGapMS * sampleRate / 1000.0);
  const std::size_t near = gapSamples;  // "within 10 ms"

  // Gaps, and where they are (sample ranges, widened by `near`).
  std::vector<std::pair<std::size_t, std::size_t>> quiet;
  for (std::size_t i = 0; i < samples.size();) {
    if (std::abs(static_cast<double>(samples[i])) >= amplitude / 20.0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < samples.size() && std::abs(static_cast<double>(samples[end])) < amplitude / 20.0) ++end;
    // A sine is also quiet for a moment at each zero crossing, so only runs of at least gapSamples
    // count.
    if (end - i >= gapSamples) {
      ++out.gaps;
      out.longestGapMS = std::max(out.longestGapMS, 1000.0 * static_cast<double>(end - i) / sampleRate);
      quiet.emplace_back(i, end);
      out.atMS.push_back(1000.0 * static_cast<double>(i) / sampleRate);
    }
    i = end;
  }
  const auto nearGap = [&](std::size_t at) {
    for (const auto& [b, e] : quiet) {
      // `near` is added on both sides rather than subtracted, as unsigned values would wrap near
      // the start.
      if (at + near >= b && at <= e + near) return true;
    }
    return false;
  };

  // The phase of every 2 ms block, by least squares against cos and sin of
  // the absolute sample index: constant along an unbroken sine.
  const std::size_t block = static_cast<std::size_t>(sampleRate / 500);
  std::vector<double> phase;
  std::vector<bool> whole;
  for (std::size_t at = 0; at + block <= samples.size(); at += block) {
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (std::size_t i = at; i < at + block; ++i) {
      const double c = std::cos(omega * static_cast<double>(i));
      const double s = std::sin(omega * static_cast<double>(i));
      const double x = samples[i];
      cc += c * c;
      ss += s * s;
      cs += c * s;
      xc += x * c;
      xs += x * s;
    }
    // Solves the two normal equations for x ≈ a·cos + b·sin; the phase follows from atan2(b, a).
    const double det = cc * ss - cs * cs;
    const double a = (xc * ss - xs * cs) / det;
    const double b = (xs * cc - xc * cs) / det;
    phase.push_back(std::atan2(b, a));
    // A block that is partly silent or contains a jump fits with a smaller amplitude, and its
    // phase means little; such blocks are passed over below.
    whole.push_back(std::hypot(a, b) > 0.7 * amplitude);
  }
  std::size_t lastStep = 0;
  bool stepped = false;
  for (std::size_t k = 0; k + 2 < phase.size(); ++k) {
    if (!whole[k] || !whole[k + 2]) continue;
    // Compares blocks two apart, so the one between may contain the break itself. remainder()
    // takes the short way round the circle: 3.1 and −3.1 differ by 0.083, not 6.2.
    double d = std::remainder(phase[k + 2] - phase[k], 2.0 * kPi);
    if (std::abs(d) <= 0.15) continue;
    const std::size_t at = (k + 1) * block;
    // One break can show in several successive comparisons. Each one skipped moves lastStep on, so
    // an unbroken run of them counts once.
    if (nearGap(at) || (stepped && at - lastStep < near + 2 * block)) {
      lastStep = at;
      continue;
    }
    ++out.discontinuities;
    out.atMS.push_back(1000.0 * static_cast<double>(at) / sampleRate);
    lastStep = at;
    stepped = true;
  }
  return out;
}

}  // namespace tone
