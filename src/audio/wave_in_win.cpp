// wave_in.h on winmm.
#include <windows.h>
#include <mmsystem.h>

#include "audio/wave_in.h"
#include "audio/winmm_common_win.h"

namespace audio {

namespace {

class WinmmWaveIn final : public WaveIn {
 public:
  ~WinmmWaveIn() override {
    if (!handle_) return;
    waveInReset(handle_);
    for (auto& h : wave_.headers)
      if (h.dwFlags & WHDR_PREPARED) waveInUnprepareHeader(handle_, &h, sizeof h);
    waveInClose(handle_);
  }

  MMResult openDevice(std::uint32_t device) {
    WAVEFORMATEX format = monoPcmFormat(kWaveInSampleRate);
    winmmReady();
    const MMResult r = waveInOpen(&handle_, device, &format, event_.callback(), 0, event_.flags());
    if (r != MMSYSERR_NOERROR) handle_ = nullptr;
    return r;
  }

  MMResult prepare(int buffer) override {
    if (!wave_.valid(buffer)) return kMMInvalidParam;
    return waveInPrepareHeader(handle_, &wave_.headers[buffer], sizeof(WAVEHDR));
  }

  MMResult add(int buffer) override {
    if (!wave_.valid(buffer)) return kMMInvalidParam;
    WAVEHDR& h = wave_.headers[buffer];
    // A buffer still queued belongs to the driver; leave it alone and let
    // winmm refuse it.
    if (!(loadAcquire(h.dwFlags) & WHDR_INQUEUE)) {
      h.dwBytesRecorded = 0;
      h.dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
    }
    return waveInAddBuffer(handle_, &h, sizeof(WAVEHDR));
  }

  MMResult start() override { return waveInStart(handle_); }
  MMResult reset() override { return waveInReset(handle_); }

  MMResult unprepare(int buffer) override {
    if (!wave_.valid(buffer)) return kMMInvalidParam;
    return waveInUnprepareHeader(handle_, &wave_.headers[buffer], sizeof(WAVEHDR));
  }

  MMResult close() override {
    if (!handle_) return kMMInvalidHandle;
    const MMResult r = waveInClose(handle_);
    if (r == MMSYSERR_NOERROR) handle_ = nullptr;
    return r;
  }

  bool done(int buffer) const override { return wave_.done(buffer); }
  bool waitDone(int buffer, std::chrono::milliseconds limit) override {
    if (!wave_.valid(buffer)) return false;
    return event_.wait([&] { return wave_.done(buffer); }, limit);
  }

  std::uint32_t bytesRecorded(int buffer) const override {
    return wave_.valid(buffer) ? loadAcquire(wave_.headers[buffer].dwBytesRecorded) : 0;
  }

  std::span<const std::uint8_t> data(int buffer) const override { return wave_.data(buffer); }

 private:
  DoneEvent event_;  // before the handle: outlives the device
  HWAVEIN handle_ = nullptr;
  WaveHeaders<kWaveInBufferCount, kWaveInBufferBytes> wave_;
};

class WinmmWaveInDriver final : public WaveInDriver {
 public:
  std::vector<std::optional<std::string>> devices() override {
    return deviceNames<WAVEINCAPSW>(waveInGetNumDevs, waveInGetDevCapsW);
  }

  std::expected<std::unique_ptr<WaveIn>, MMResult> open(std::uint32_t device) override {
    auto w = std::make_unique<WinmmWaveIn>();
    if (const MMResult r = w->openDevice(device); r != MMSYSERR_NOERROR) return std::unexpected(r);
    return w;
  }
};

}  // namespace

std::unique_ptr<WaveInDriver> systemWaveIn() { return std::make_unique<WinmmWaveInDriver>(); }

}  // namespace audio
