// wave_in.h on winmm.
#include <windows.h>
#include <mmsystem.h>

#include "audio/wave_in.h"
#include "audio/winmm_common_win.h"

namespace audio {

namespace {

// Records through winmm: the shared device template opens, prepares, waits for and closes the
// device, while this class queues emptied buffers, starts recording and reads how many bytes the
// driver has stored.
class WinmmWaveIn final
    : public WinmmDevice<WaveIn, WaveInCalls, kWaveInSampleRate, kWaveInBufferCount, kWaveInBufferBytes> {
 public:
  // The buffer starts empty.
  MMResult add(int buffer) override {
    // Skipped while the buffer is still queued, so the driver's count stays intact.
    return queue(buffer, [](WAVEHDR& h, auto&) { h.dwBytesRecorded = 0; });
  }

  MMResult start() override { return waveInStart(handle_); }

  std::uint32_t bytesRecorded(int buffer) const override {
    return wave_.valid(buffer) ? loadAcquire(wave_.headers[buffer].dwBytesRecorded) : 0;
  }
};

}  // namespace

std::unique_ptr<WaveInDriver> systemWaveIn() { return std::make_unique<WinmmDriver<WaveInDriver, WinmmWaveIn>>(); }

}  // namespace audio
