// Playback devices as the receive playback drives them: the wave-out model.
//
// The playback opens one device for 16-bit mono PCM at 48 kHz, prepares
// four buffers of 1920 bytes (20 ms each) and writes them in rotation; it
// waits for a written buffer to be "done" (played) before it fills it again,
// woken by the device (waitDone). It never runs a callback of its own.
//
// Windows uses winmm itself (wave_out_win.cpp). Linux uses PulseAudio
// (wave_out_pulse.cpp): the sinks in the server's index order stand for the
// wave-out devices and the server's default sink for WAVE_MAPPER. Written
// buffers play in the order they were written, each marked done once the
// server has taken all of it; the stream asks the server for a small buffer
// of its own, so what delays the sound is the four 20 ms buffers, as with
// winmm. When no buffer is written in time the device plays silence and
// picks up again with the next buffer.
//
// Results are winmm's MMRESULT codes on both (audio/wave_in.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/wave_in.h"  // MMResult, the codes, kWaveMapper, truncateUTF16

namespace audio {

// The one playback format: WAVE_FORMAT_PCM, 1 channel, 48000 Hz, 16 bits.
inline constexpr int kWaveOutSampleRate = 48000;
inline constexpr int kWaveOutBufferCount = 4;
inline constexpr std::size_t kWaveOutBufferBytes = 1920;  // 960 samples, 20 ms

// Longest device name: WAVEOUTCAPSW's szPname holds 31 UTF-16 units and a zero.
inline constexpr std::size_t kWaveOutNameUnits = 31;

// One open device (the HWAVEOUT) with its four buffers (the WAVEHDRs).
// One thread drives it; the driver plays the buffers behind its back.
// Buffer numbers are 0 … kWaveOutBufferCount − 1; others give
// kMMInvalidParam (false, empty for the queries).
class WaveOut {
 public:
  virtual ~WaveOut() = default;  // a device still open is reset, unprepared and closed

  virtual MMResult prepare(int buffer) = 0;  // waveOutPrepareHeader
  // Copies `pcm` (at most kWaveOutBufferBytes; a shorter block is followed
  // by zeros) into the buffer, sets its length to kWaveOutBufferBytes,
  // clears its done flag and queues it: waveOutWrite. A buffer still queued
  // gives kWaveStillPlaying and is left as it is.
  virtual MMResult write(int buffer, std::span<const std::uint8_t> pcm) = 0;
  // waveOutReset: stops playing at once and hands back every queued buffer
  // marked done.
  virtual MMResult reset() = 0;
  virtual MMResult unprepare(int buffer) = 0;  // waveOutUnprepareHeader; still queued: kWaveStillPlaying
  // waveOutClose; with buffers still queued kWaveStillPlaying (Wine closes
  // anyway), so reset first.
  virtual MMResult close() = 0;

  // The header's WHDR_DONE flag: the buffer has been played (or handed back
  // by reset). False for a buffer never written.
  virtual bool done(int buffer) const = 0;
  // The whole kWaveOutBufferBytes of the buffer: what was last written.
  virtual std::span<const std::uint8_t> data(int buffer) const = 0;
  // Waits until `buffer` is done or `limit` has passed; then done(buffer).
  // The device itself wakes the caller when it hands a buffer back (an
  // event given to waveOutOpen; a condition the PulseAudio stream signals),
  // so a caller that loops on this wakes about once per buffer rather than
  // every millisecond, and sees a buffer no later than a 1 ms poll would.
  // This default, for a device without such a signal, is that poll.
  virtual bool waitDone(int buffer, std::chrono::milliseconds limit) {
    if (!done(buffer) && limit.count() > 0) std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(1)));
    return done(buffer);
  }
};

// The wave-out driver: lists the devices and opens one.
class WaveOutDriver {
 public:
  virtual ~WaveOutDriver() = default;

  // waveOutGetNumDevs, then waveOutGetDevCapsW for each device: one entry
  // per device identifier 0, 1, …, holding its name (UTF-8, at most
  // kWaveOutNameUnits UTF-16 units) or nullopt when its capability query
  // failed.
  virtual std::vector<std::optional<std::string>> devices() = 0;

  // devices(), or nullopt when the sound system cannot be asked at all
  // (PulseAudio: no server answers), so that "no devices" and "nobody to
  // ask" can be told apart. winmm always answers.
  virtual std::optional<std::vector<std::optional<std::string>>> deviceListing() { return devices(); }

  // waveOutOpen without callback for the playback format; `device` is an
  // identifier from devices() or kWaveMapper.
  virtual std::expected<std::unique_ptr<WaveOut>, MMResult> open(std::uint32_t device) = 0;
};

// The platform's driver (winmm, or the PulseAudio server named by the
// environment as libpulse finds it). Stateless: every call asks the system
// afresh, so one object serves every thread.
std::unique_ptr<WaveOutDriver> systemWaveOut();

}  // namespace audio
