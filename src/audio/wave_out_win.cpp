// wave_out.h on winmm.
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstring>

#include "audio/wave_out.h"
#include "audio/winmm_common_win.h"

namespace audio {

namespace {

class WinmmWaveOut final
    : public WinmmDevice<WaveOut, WaveOutCalls, kWaveOutSampleRate, kWaveOutBufferCount, kWaveOutBufferBytes> {
 public:
  // The block, then zeros to the buffer's end; always the whole buffer is played.
  MMResult write(int buffer, std::span<const std::uint8_t> pcm) override {
    return queue(buffer, [&](WAVEHDR& h, auto& bytes) {
      const std::size_t n = std::min(pcm.size(), kWaveOutBufferBytes);
      std::memcpy(bytes.data(), pcm.data(), n);
      std::memset(bytes.data() + n, 0, kWaveOutBufferBytes - n);
      h.dwBufferLength = static_cast<DWORD>(kWaveOutBufferBytes);
    });
  }
};

}  // namespace

std::unique_ptr<WaveOutDriver> systemWaveOut() {
  return std::make_unique<WinmmDriver<WaveOutDriver, WinmmWaveOut>>();
}

}  // namespace audio
