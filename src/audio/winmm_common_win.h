// What wave_in_win.cpp and wave_out_win.cpp share.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <array>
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
