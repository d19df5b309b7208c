// What wave_in_win.cpp and wave_out_win.cpp share: winmm's wave-in and
// wave-out devices are one device with other names, so one class template
// opens, prepares, waits for, resets and closes either, and one driver
// template lists and opens them. Each direction adds what is its own
// (capture: add, start, bytesRecorded; playback: write).
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/wave_in.h"  // MMResult and its codes

namespace audio {

// The driver writes the headers from its own thread while the caller polls
// them; read the fields it writes with acquire loads so that a set
// WHDR_DONE also shows the bytes before it.
inline DWORD loadAcquire(const DWORD& field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }

// Call before the first use of winmm in any thread. Wine's winmm fills its
// device tables on first use without a lock, and publishes each table's
// count before the table itself: a capture scan on one thread beside an
// output scan on another read a table that was not there yet and crashed
// the program at start. Elsewhere it costs one early call.
void winmmReady();

// The one format both directions use: PCM, 1 channel, 16 bits at `rate`.
WAVEFORMATEX monoPcmFormat(int rate);

// A capability structure's szPname as UTF-8.
std::string deviceName(const WCHAR (&szPname)[MAXPNAMELEN]);

// waveXGetNumDevs, then waveXGetDevCapsW for each device: its name, or
// nullopt when the query failed.
template <class Caps, class Count, class GetCaps>
std::vector<std::optional<std::string>> deviceNames(Count count, GetCaps getCaps) {
  winmmReady();
  std::vector<std::optional<std::string>> out;
  const UINT n = count();
  for (UINT d = 0; d < n; ++d) {
    Caps caps{};
    if (getCaps(d, &caps, sizeof caps) != MMSYSERR_NOERROR) {
      out.emplace_back(std::nullopt);
      continue;
    }
    out.emplace_back(deviceName(caps.szPname));
  }
  return out;
}

// The event a device is opened with (CALLBACK_EVENT): winmm sets it
// whenever it hands a buffer back (and on open and close), so waitDone
// sleeps until there is work. An event is no callback: nothing of ours
// runs on the driver's thread. Auto-reset; one thread waits on it.
class DoneEvent {
 public:
  DoneEvent() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~DoneEvent() {
    if (handle_) CloseHandle(handle_);
  }
  DoneEvent(const DoneEvent&) = delete;
  DoneEvent& operator=(const DoneEvent&) = delete;

  // What waveXOpen gets: the event, or no callback when it could not be made
  // (the waits then poll every millisecond, as before).
  DWORD_PTR callback() const { return reinterpret_cast<DWORD_PTR>(handle_); }
  DWORD flags() const { return handle_ ? CALLBACK_EVENT : CALLBACK_NULL; }

  // Until `isDone()` holds or `limit` has passed; then isDone(). The event
  // may be set for another buffer, so it is only a reason to look again.
  template <class IsDone>
  bool wait(IsDone isDone, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!isDone()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (handle_) {
        WaitForSingleObject(handle_, static_cast<DWORD>(left.count()));
      } else {
        Sleep(1);
      }
    }
    return true;
  }

 private:
  HANDLE handle_;
};

// A device's headers, each pointing at its own buffer of `Bytes`. The
// headers point into the object, so it stays where it was made.
template <int Count, std::size_t Bytes>
struct WaveHeaders {
  WaveHeaders() {
    for (int i = 0; i < Count; ++i) {
      headers[i] = WAVEHDR{};
      headers[i].lpData = reinterpret_cast<LPSTR>(buffers[i].data());
      headers[i].dwBufferLength = static_cast<DWORD>(Bytes);
    }
  }
  WaveHeaders(const WaveHeaders&) = delete;
  WaveHeaders& operator=(const WaveHeaders&) = delete;

  static bool valid(int buffer) { return buffer >= 0 && buffer < Count; }

  // WHDR_DONE as the driver left it.
  bool done(int buffer) const {
    return valid(buffer) && (loadAcquire(headers[buffer].dwFlags) & WHDR_DONE) != 0;
  }

  std::span<const std::uint8_t> data(int buffer) const {
    if (!valid(buffer)) return {};
    return buffers[buffer];
  }

  std::array<WAVEHDR, Count> headers{};
  std::array<std::array<std::uint8_t, Bytes>, Count> buffers{};
};

// The winmm calls of one direction, by name. `Queue` hands a buffer to the
// driver: waveInAddBuffer to be filled, waveOutWrite to be played.
template <class HandleT, class CapsT, auto Open, auto Prepare, auto Queue, auto Unprepare, auto Reset, auto Close,
          auto NumDevs, auto DevCaps>
struct WinmmCalls {
  using Handle = HandleT;
  using Caps = CapsT;
  static constexpr auto open = Open;
  static constexpr auto prepare = Prepare;
  static constexpr auto queue = Queue;
  static constexpr auto unprepare = Unprepare;
  static constexpr auto reset = Reset;
  static constexpr auto close = Close;
  static constexpr auto numDevs = NumDevs;
  static constexpr auto devCaps = DevCaps;
};

using WaveInCalls = WinmmCalls<HWAVEIN, WAVEINCAPSW, waveInOpen, waveInPrepareHeader, waveInAddBuffer,
                               waveInUnprepareHeader, waveInReset, waveInClose, waveInGetNumDevs, waveInGetDevCapsW>;
using WaveOutCalls =
    WinmmCalls<HWAVEOUT, WAVEOUTCAPSW, waveOutOpen, waveOutPrepareHeader, waveOutWrite, waveOutUnprepareHeader,
               waveOutReset, waveOutClose, waveOutGetNumDevs, waveOutGetDevCapsW>;

// One open device of `Interface` (WaveIn or WaveOut) with its headers, in
// the one PCM format at `Rate`.
template <class InterfaceT, class CallsT, int Rate, int Count, std::size_t Bytes>
class WinmmDevice : public InterfaceT {
 public:
  using Interface = InterfaceT;
  using Calls = CallsT;

  WinmmDevice() = default;
  WinmmDevice(const WinmmDevice&) = delete;
  WinmmDevice& operator=(const WinmmDevice&) = delete;

  ~WinmmDevice() override {
    if (!handle_) return;
    Calls::reset(handle_);
    for (auto& h : wave_.headers)
      if (h.dwFlags & WHDR_PREPARED) Calls::unprepare(handle_, &h, sizeof h);
    Calls::close(handle_);
  }

  MMResult openDevice(std::uint32_t device) {
    WAVEFORMATEX format = monoPcmFormat(Rate);
    winmmReady();
    const MMResult r = Calls::open(&handle_, device, &format, event_.callback(), 0, event_.flags());
    if (r != MMSYSERR_NOERROR) handle_ = nullptr;
    return r;
  }

  MMResult prepare(int buffer) override {
    if (!wave_.valid(buffer)) return kMMInvalidParam;
    return Calls::prepare(handle_, &wave_.headers[buffer], sizeof(WAVEHDR));
  }

  MMResult reset() override { return Calls::reset(handle_); }

  MMResult unprepare(int buffer) override {
    if (!wave_.valid(buffer)) return kMMInvalidParam;
    return Calls::unprepare(handle_, &wave_.headers[buffer], sizeof(WAVEHDR));
  }

  MMResult close() override {
    if (!handle_) return kMMInvalidHandle;
    const MMResult r = Calls::close(handle_);
    if (r == MMSYSERR_NOERROR) handle_ = nullptr;
    return r;
  }

  bool done(int buffer) const override { return wave_.done(buffer); }
  bool waitDone(int buffer, std::chrono::milliseconds limit) override {
    if (!wave_.valid(buffer)) return false;
    return event_.wait([&] { return wave_.done(buffer); }, limit);
  }

  std::span<const std::uint8_t> data(int buffer) const override { return wave_.data(buffer); }

 protected:
  // Hands `buffer` to the driver after `fill` has made it ready and its
  // done flag is cleared. A buffer still queued belongs to the driver: it
  // is left alone, and winmm refuses it.
  template <class Fill>
  MMResult queue(int buffer, Fill fill) {
    if (!wave_.valid(buffer)) return kMMInvalidParam;
    WAVEHDR& h = wave_.headers[buffer];
    if (!(loadAcquire(h.dwFlags) & WHDR_INQUEUE)) {
      fill(h, wave_.buffers[buffer]);
      h.dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
    }
    return Calls::queue(handle_, &h, sizeof(WAVEHDR));
  }

  DoneEvent event_;  // before the handle: outlives the device
  typename Calls::Handle handle_ = nullptr;
  WaveHeaders<Count, Bytes> wave_;
};

// The driver of `Device`'s direction (`DriverInterface`: WaveInDriver or
// WaveOutDriver).
template <class DriverInterface, class Device>
class WinmmDriver final : public DriverInterface {
 public:
  std::vector<std::optional<std::string>> devices() override {
    using Calls = typename Device::Calls;
    return deviceNames<typename Calls::Caps>(Calls::numDevs, Calls::devCaps);
  }

  std::expected<std::unique_ptr<typename Device::Interface>, MMResult> open(std::uint32_t device) override {
    auto w = std::make_unique<Device>();
    if (const MMResult r = w->openDevice(device); r != MMSYSERR_NOERROR) return std::unexpected(r);
    return w;
  }
};

}  // namespace audio
