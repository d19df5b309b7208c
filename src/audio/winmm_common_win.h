// What wave_in_win.cpp and wave_out_win.cpp share.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

}  // namespace audio
