// Level meters of the three links (send, receive 1, receive 2).
//
// A level is an integer 0 … 1000, linear in decibels: 0 is −48 dBFS or less,
// 1000 is full scale, so one dB is 1000/48 ≈ 20.8 units and
// dBFS = level × 48 / 1000 − 48. The audio tasks feed a meter once per 20 ms
// block; the window thread reads the atomics without a lock on its 40 ms timer
// and clears meters whose feeder went quiet.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <stop_token>

#include "core/link_id.h"

namespace audio {

inline constexpr int32_t kLevelMax = 1000;
// Amplitude of −48 dBFS (full scale × 10^(−48/20)): the bottom of the scale.
inline constexpr double kLevelFloorAmplitude = 0.0039810717;
// A meter not fed for longer than this while its link is connected is cleared.
inline constexpr int64_t kMeterStaleMS = 400;
// Send state and receive state both use 2 for "connected".
inline constexpr int kLinkConnected = 2;

// Each meter has one feeding task at a time, so the fields are plain atomic
// loads and stores; readers never need the three to agree with each other.
struct LevelMeter {
  std::atomic<int32_t> rms{0};      // smoothed RMS level, 0 … 1000
  std::atomic<int32_t> peak{0};     // peak level, falling back at most 4 per update
  std::atomic<int64_t> updated{0};  // ms since 1970-01-01 UTC of the last update; 0 = cleared
  // Since when every block has been at the scale's bottom (RMS below
  // −48 dBFS), ms since 1970-01-01 UTC; 0 while the last block had sound or
  // after a clear. What the dead-air watch reads.
  std::atomic<int64_t> silentSince{0};

  void clear();
};

// The process-wide meters, one per link, owned by the engine (app::Engine).
struct Meters {
  std::array<LevelMeter, core::kLinkCount> links;

  LevelMeter& operator[](core::LinkId link) { return links[core::linkIndex(link)]; }
  const LevelMeter& operator[](core::LinkId link) const { return links[core::linkIndex(link)]; }
};

// Link states the expiry consults, one per link: the send state (0 stopped,
// 1 connecting, 2 connected, 3 failed and retrying, 4 FFmpeg did not start)
// and the receive states (0 stopped, 1 connecting, 2 connected, 3 failed and
// retrying).
struct LinkStates {
  std::array<int, core::kLinkCount> links{};

  int& operator[](core::LinkId link) { return links[core::linkIndex(link)]; }
  int operator[](core::LinkId link) const { return links[core::linkIndex(link)]; }
};

// Level of an amplitude relative to full scale (1.0); 0 below −48 dBFS,
// fraction dropped, limited to 0 … 1000.
int32_t levelFromAmplitude(double amplitude);

// Updates `meter` from a block of 16-bit signed little-endian mono PCM. A
// block shorter than one sample changes nothing, not even `updated`; an odd
// last byte is ignored. Allocation-free; safe on the audio path.
void updatePCMLevel(std::span<const uint8_t> pcm, LevelMeter& meter);

// Feeds the meter of `link`.
void meterFromPCM(Meters& meters, std::span<const uint8_t> pcm, core::LinkId link);

// Feeds `meter` unless `token` has stopped, without taking a lock, and never
// leaves it lit by a feed that raced a stop: the stopping side stops the
// token, then calls fenceAfterStop(), then clears the meter. Either that
// clear lands after this feed, or this call sees the stop after its feed and
// clears the meter itself (the two seq_cst fences make one of the two
// certain). False when the token had stopped.
bool meterUnlessStopped(LevelMeter& meter, std::span<const uint8_t> pcm, const std::stop_token& token);

// The stopping side's half of meterUnlessStopped: between stopping the
// token and clearing the meter.
void fenceAfterStop() noexcept;

// Clears the meter of `link`.
void clearMeter(Meters& meters, core::LinkId link);

// Run by the window thread on every 40 ms tick with the current link states
// and `nowMS` (base::unixMillis()). The send meter is expired only while its RMS
// is above 0; a receive meter whenever it has a time of last update.
void expireStaleMeters(Meters& meters, const LinkStates& states, int64_t nowMS);

}  // namespace audio
