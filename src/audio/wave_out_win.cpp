// wave_out.h on winmm.
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstring>

#include "audio/wave_out.h"
#include "audio/winmm_common_win.h"

namespace audio {

namespace {

class WinmmWaveOut final : public WaveOut {
 public:
  ~WinmmWaveOut() override {
    if (!handle_) return;
    waveOutReset(handle_);
    for (auto& h : wave_.headers)
      if (h.dwFlags & WHDR_PREPARED) waveOutUnprepareHeader(handle_, &h, sizeof h);
    waveOutClose(handle_);
  }

  MMResult openDevice(std::uint32_t device) {
    WAVEFORMATEX format = monoPcmFormat(kWaveOutSampleRate);
    winmmReady();
    const MMResult r = waveOutOpen(&handle_, device, &format, event_.callback(), 0, event_.flags());
    if (r != MMSYSERR_NOERROR) handle_ = nullptr;
    return r;
  }

  MMResult prepare(int buffer) override {
    if (!wave_.valid(buffer)) return kMMInvalidParam;
    return waveOutPrepareHeader(handle_, &wave_.headers[buffer], sizeof(WAVEHDR));
  }

  MMResult write(int buffer, std::span<const std::uint8_t> pcm) override {
    if (!wave_.valid(buffer)) return kMMInvalidParam;
    WAVEHDR& h = wave_.headers[buffer];
    // A buffer still queued belongs to the driver; leave it alone and let
    // winmm refuse it.
    if (loadAcquire(h.dwFlags) & WHDR_INQUEUE) return waveOutWrite(handle_, &h, sizeof(WAVEHDR));
    auto& bytes = wave_.buffers[buffer];
    const std::size_t n = std::min(pcm.size(), kWaveOutBufferBytes);
    std::memcpy(bytes.data(), pcm.data(), n);
    std::memset(bytes.data() + n, 0, kWaveOutBufferBytes - n);
    h.dwBufferLength = static_cast<DWORD>(kWaveOutBufferBytes);
    h.dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
    return waveOutWrite(handle_, &h, sizeof(WAVEHDR));
  }

  MMResult reset() override { return waveOutReset(handle_); }

  MMResult unprepare(int buffer) override {
    if (!wave_.valid(buffer)) return kMMInvalidParam;
    return waveOutUnprepareHeader(handle_, &wave_.headers[buffer], sizeof(WAVEHDR));
  }

  MMResult close() override {
    if (!handle_) return kMMInvalidHandle;
    const MMResult r = waveOutClose(handle_);
    if (r == MMSYSERR_NOERROR) handle_ = nullptr;
    return r;
  }

  bool done(int buffer) const override { return wave_.done(buffer); }
  bool waitDone(int buffer, std::chrono::milliseconds limit) override {
    if (!wave_.valid(buffer)) return false;
    return event_.wait([&] { return wave_.done(buffer); }, limit);
  }

  std::span<const std::uint8_t> data(int buffer) const override { return wave_.data(buffer); }

 private:
  DoneEvent event_;  // before the handle: outlives the device
  HWAVEOUT handle_ = nullptr;
  WaveHeaders<kWaveOutBufferCount, kWaveOutBufferBytes> wave_;
};

class WinmmWaveOutDriver final : public WaveOutDriver {
 public:
  std::vector<std::optional<std::string>> devices() override {
    return deviceNames<WAVEOUTCAPSW>(waveOutGetNumDevs, waveOutGetDevCapsW);
  }

  std::expected<std::unique_ptr<WaveOut>, MMResult> open(std::uint32_t device) override {
    auto w = std::make_unique<WinmmWaveOut>();
    if (const MMResult r = w->openDevice(device); r != MMSYSERR_NOERROR) return std::unexpected(r);
    return w;
  }
};

}  // namespace

std::unique_ptr<WaveOutDriver> systemWaveOut() { return std::make_unique<WinmmWaveOutDriver>(); }

}  // namespace audio
