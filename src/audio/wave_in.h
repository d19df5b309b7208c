// Capture devices as the native Opus sender drives them: the wave-in model.
//
// The sender opens one device for 16-bit mono PCM at 48 kHz, prepares four
// buffers of 1920 bytes (20 ms each), queues them, starts, and then waits
// for the buffers in rotation to be "done" (waitDone: woken by the device,
// never longer than its bound), takes what was recorded and queues the
// buffer again. It never runs a callback of its own, so nothing but the
// wait itself can stall the capture path.
//
// Windows uses winmm itself (wave_in_win.cpp). Linux uses PulseAudio
// (wave_in_pulse.cpp): the sources in the server's index order stand for the
// wave-in devices, the server's default source for WAVE_MAPPER, and buffers
// fill and complete exactly as winmm's do — in the order they were queued,
// each marked done when full (or, on reset, with what it holds), sound that
// arrives while no buffer is queued is lost, and gaps are never filled in.
//
// Results are winmm's MMRESULT codes on both, so the sender reports the same
// numbers ("falha ao abrir microfone: %d", ...) wherever it runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace audio {

using MMResult = std::uint32_t;

inline constexpr MMResult kMMNoError = 0;        // MMSYSERR_NOERROR
inline constexpr MMResult kMMError = 1;          // MMSYSERR_ERROR
inline constexpr MMResult kMMBadDeviceID = 2;    // MMSYSERR_BADDEVICEID
inline constexpr MMResult kMMAllocated = 4;      // MMSYSERR_ALLOCATED
inline constexpr MMResult kMMInvalidHandle = 5;  // MMSYSERR_INVALHANDLE
inline constexpr MMResult kMMNoDriver = 6;       // MMSYSERR_NODRIVER
inline constexpr MMResult kMMNoMemory = 7;       // MMSYSERR_NOMEM
inline constexpr MMResult kMMInvalidParam = 11;  // MMSYSERR_INVALPARAM
inline constexpr MMResult kWaveStillPlaying = 33;  // WAVERR_STILLPLAYING: buffer still queued
inline constexpr MMResult kWaveUnprepared = 34;    // WAVERR_UNPREPARED

// The device identifier that means "the system's default capture device".
inline constexpr std::uint32_t kWaveMapper = 0xFFFFFFFFu;

// The one capture format: WAVE_FORMAT_PCM, 1 channel, 48000 Hz, 16 bits.
inline constexpr int kWaveInSampleRate = 48000;
inline constexpr int kWaveInBufferCount = 4;
inline constexpr std::size_t kWaveInBufferBytes = 1920;  // 960 samples, 20 ms

// Longest device name: WAVEINCAPSW's szPname holds 31 UTF-16 units and a zero.
inline constexpr std::size_t kWaveInNameUnits = 31;

// One open device (the HWAVEIN) with its four buffers (the WAVEHDRs).
// One thread drives it; the driver fills the buffers behind its back.
// Buffer numbers are 0 … kWaveInBufferCount − 1; others give
// kMMInvalidParam (false, 0, empty for the queries).
class WaveIn {
 public:
  virtual ~WaveIn() = default;  // a device still open is reset, unprepared and closed

  virtual MMResult prepare(int buffer) = 0;    // waveInPrepareHeader
  // waveInAddBuffer. The buffer starts empty: its recorded count is set to 0
  // and its done flag cleared before it is queued.
  virtual MMResult add(int buffer) = 0;
  virtual MMResult start() = 0;                // waveInStart
  // waveInReset: stops capturing and hands back every queued buffer marked
  // done with what it holds so far.
  virtual MMResult reset() = 0;
  virtual MMResult unprepare(int buffer) = 0;  // waveInUnprepareHeader; still queued: kWaveStillPlaying
  // waveInClose; with buffers still queued kWaveStillPlaying (Wine closes
  // anyway), so reset first.
  virtual MMResult close() = 0;

  // The header's WHDR_DONE flag. Once it reads true, bytesRecorded() and
  // data() show what the driver wrote.
  virtual bool done(int buffer) const = 0;
  // dwBytesRecorded as the driver left it (the sender checks it against the
  // buffer size rather than trusting it).
  virtual std::uint32_t bytesRecorded(int buffer) const = 0;
  // The whole kWaveInBufferBytes of the buffer.
  virtual std::span<const std::uint8_t> data(int buffer) const = 0;
  // How many times, since the device was opened, captured sound was lost
  // because no buffer was queued to take it: the reader did not hand its
  // buffers back in time (a capture overrun). 0 where the device gives no
  // sign of it (winmm says nothing when it has no buffer to fill).
  virtual std::uint64_t overruns() const { return 0; }

  // Waits until `buffer` is done or `limit` has passed; then done(buffer).
  // The device itself wakes the caller when it hands a buffer back (an
  // event given to waveInOpen; a condition the PulseAudio stream signals),
  // so a caller that loops on this wakes about once per buffer rather than
  // every millisecond, and sees a buffer no later than a 1 ms poll would.
  // This default, for a device without such a signal, is that poll.
  virtual bool waitDone(int buffer, std::chrono::milliseconds limit) {
    if (!done(buffer) && limit.count() > 0) std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(1)));
    return done(buffer);
  }
};

// The wave-in driver: lists the devices and opens one.
class WaveInDriver {
 public:
  virtual ~WaveInDriver() = default;

  // waveInGetNumDevs, then waveInGetDevCapsW for each device: one entry per
  // device identifier 0, 1, …, holding its name (UTF-8, at most
  // kWaveInNameUnits UTF-16 units) or nullopt when its capability query
  // failed.
  virtual std::vector<std::optional<std::string>> devices() = 0;

  // waveInOpen without callback for the capture format; `device` is an
  // identifier from devices() or kWaveMapper.
  virtual std::expected<std::unique_ptr<WaveIn>, MMResult> open(std::uint32_t device) = 0;
};

// The platform's driver (winmm, or the PulseAudio server named by the
// environment as libpulse finds it). Stateless: every call asks the system
// afresh, so one object serves every thread.
std::unique_ptr<WaveInDriver> systemWaveIn();

// `text` cut to at most `units` UTF-16 code units without splitting a
// character: how winmm shortens a device name to szPname.
std::string truncateUTF16(const std::string& text, std::size_t units);

}  // namespace audio
