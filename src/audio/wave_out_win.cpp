// wave_out.h on winmm.
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "audio/wave_out.h"
#include "base/text.h"

namespace audio {

namespace {

// The driver sets WHDR_DONE from its own thread while the playback polls it.
DWORD loadAcquire(const DWORD& field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }

class WinmmWaveOut final : public WaveOut {
 public:
  WinmmWaveOut() {
    for (int i = 0; i < kWaveOutBufferCount; ++i) {
      headers_[i] = WAVEHDR{};
      headers_[i].lpData = reinterpret_cast<LPSTR>(buffers_[i].data());
      headers_[i].dwBufferLength = static_cast<DWORD>(kWaveOutBufferBytes);
    }
  }

  ~WinmmWaveOut() override {
    if (!handle_) return;
    waveOutReset(handle_);
    for (auto& h : headers_)
      if (h.dwFlags & WHDR_PREPARED) waveOutUnprepareHeader(handle_, &h, sizeof h);
    waveOutClose(handle_);
  }

  MMResult openDevice(std::uint32_t device) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = kWaveOutSampleRate;
    format.nAvgBytesPerSec = kWaveOutSampleRate * 2;
    format.nBlockAlign = 2;
    format.wBitsPerSample = 16;
    format.cbSize = 0;
    const MMResult r = waveOutOpen(&handle_, device, &format, 0, 0, CALLBACK_NULL);
    if (r != MMSYSERR_NOERROR) handle_ = nullptr;
    return r;
  }

  MMResult prepare(int buffer) override {
    if (!valid(buffer)) return kMMInvalidParam;
    return waveOutPrepareHeader(handle_, &headers_[buffer], sizeof(WAVEHDR));
  }

  MMResult write(int buffer, std::span<const std::uint8_t> pcm) override {
    if (!valid(buffer)) return kMMInvalidParam;
    WAVEHDR& h = headers_[buffer];
    // A buffer still queued belongs to the driver; leave it alone and let
    // winmm refuse it.
    if (loadAcquire(h.dwFlags) & WHDR_INQUEUE) return waveOutWrite(handle_, &h, sizeof(WAVEHDR));
    const std::size_t n = std::min(pcm.size(), kWaveOutBufferBytes);
    std::memcpy(buffers_[buffer].data(), pcm.data(), n);
    std::memset(buffers_[buffer].data() + n, 0, kWaveOutBufferBytes - n);
    h.dwBufferLength = static_cast<DWORD>(kWaveOutBufferBytes);
    h.dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
    return waveOutWrite(handle_, &h, sizeof(WAVEHDR));
  }

  MMResult reset() override { return waveOutReset(handle_); }

  MMResult unprepare(int buffer) override {
    if (!valid(buffer)) return kMMInvalidParam;
    return waveOutUnprepareHeader(handle_, &headers_[buffer], sizeof(WAVEHDR));
  }

  MMResult close() override {
    if (!handle_) return kMMInvalidHandle;
    const MMResult r = waveOutClose(handle_);
    if (r == MMSYSERR_NOERROR) handle_ = nullptr;
    return r;
  }

  bool done(int buffer) const override {
    return valid(buffer) && (loadAcquire(headers_[buffer].dwFlags) & WHDR_DONE) != 0;
  }

  std::span<const std::uint8_t> data(int buffer) const override {
    if (!valid(buffer)) return {};
    return buffers_[buffer];
  }

 private:
  static bool valid(int buffer) { return buffer >= 0 && buffer < kWaveOutBufferCount; }

  HWAVEOUT handle_ = nullptr;
  std::array<WAVEHDR, kWaveOutBufferCount> headers_{};
  std::array<std::array<std::uint8_t, kWaveOutBufferBytes>, kWaveOutBufferCount> buffers_{};
};

class WinmmWaveOutDriver final : public WaveOutDriver {
 public:
  std::vector<std::optional<std::string>> devices() override {
    std::vector<std::optional<std::string>> out;
    const UINT n = waveOutGetNumDevs();
    for (UINT d = 0; d < n; ++d) {
      WAVEOUTCAPSW caps{};
      if (waveOutGetDevCapsW(d, &caps, sizeof caps) != MMSYSERR_NOERROR) {
        out.emplace_back(std::nullopt);
        continue;
      }
      std::size_t len = 0;
      while (len < MAXPNAMELEN && caps.szPname[len] != 0) ++len;
      out.emplace_back(
          base::utf8(std::u16string_view(reinterpret_cast<const char16_t*>(caps.szPname), len)));
    }
    return out;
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
