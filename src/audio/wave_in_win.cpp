// wave_in.h on winmm.
#include <windows.h>
#include <mmsystem.h>

#include <array>

#include "audio/wave_in.h"
#include "base/text.h"

namespace audio {

namespace {

// The driver writes the headers from its own thread while the sender polls
// them; read the two fields it writes with acquire loads so that a set
// WHDR_DONE also shows the bytes before it.
DWORD loadAcquire(const DWORD& field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }

class WinmmWaveIn final : public WaveIn {
 public:
  WinmmWaveIn() {
    for (int i = 0; i < kWaveInBufferCount; ++i) {
      headers_[i] = WAVEHDR{};
      headers_[i].lpData = reinterpret_cast<LPSTR>(buffers_[i].data());
      headers_[i].dwBufferLength = static_cast<DWORD>(kWaveInBufferBytes);
    }
  }

  ~WinmmWaveIn() override {
    if (!handle_) return;
    waveInReset(handle_);
    for (auto& h : headers_)
      if (h.dwFlags & WHDR_PREPARED) waveInUnprepareHeader(handle_, &h, sizeof h);
    waveInClose(handle_);
  }

  MMResult openDevice(std::uint32_t device) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = kWaveInSampleRate;
    format.nAvgBytesPerSec = kWaveInSampleRate * 2;
    format.nBlockAlign = 2;
    format.wBitsPerSample = 16;
    format.cbSize = 0;
    const MMResult r = waveInOpen(&handle_, device, &format, 0, 0, CALLBACK_NULL);
    if (r != MMSYSERR_NOERROR) handle_ = nullptr;
    return r;
  }

  MMResult prepare(int buffer) override {
    if (!valid(buffer)) return kMMInvalidParam;
    return waveInPrepareHeader(handle_, &headers_[buffer], sizeof(WAVEHDR));
  }

  MMResult add(int buffer) override {
    if (!valid(buffer)) return kMMInvalidParam;
    WAVEHDR& h = headers_[buffer];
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
    if (!valid(buffer)) return kMMInvalidParam;
    return waveInUnprepareHeader(handle_, &headers_[buffer], sizeof(WAVEHDR));
  }

  MMResult close() override {
    if (!handle_) return kMMInvalidHandle;
    const MMResult r = waveInClose(handle_);
    if (r == MMSYSERR_NOERROR) handle_ = nullptr;
    return r;
  }

  bool done(int buffer) const override {
    return valid(buffer) && (loadAcquire(headers_[buffer].dwFlags) & WHDR_DONE) != 0;
  }

  std::uint32_t bytesRecorded(int buffer) const override {
    return valid(buffer) ? loadAcquire(headers_[buffer].dwBytesRecorded) : 0;
  }

  std::span<const std::uint8_t> data(int buffer) const override {
    if (!valid(buffer)) return {};
    return buffers_[buffer];
  }

 private:
  static bool valid(int buffer) { return buffer >= 0 && buffer < kWaveInBufferCount; }

  HWAVEIN handle_ = nullptr;
  std::array<WAVEHDR, kWaveInBufferCount> headers_{};
  std::array<std::array<std::uint8_t, kWaveInBufferBytes>, kWaveInBufferCount> buffers_{};
};

class WinmmWaveInDriver final : public WaveInDriver {
 public:
  std::vector<std::optional<std::string>> devices() override {
    std::vector<std::optional<std::string>> out;
    const UINT n = waveInGetNumDevs();
    for (UINT d = 0; d < n; ++d) {
      WAVEINCAPSW caps{};
      if (waveInGetDevCapsW(d, &caps, sizeof caps) != MMSYSERR_NOERROR) {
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

  std::expected<std::unique_ptr<WaveIn>, MMResult> open(std::uint32_t device) override {
    auto w = std::make_unique<WinmmWaveIn>();
    if (const MMResult r = w->openDevice(device); r != MMSYSERR_NOERROR) return std::unexpected(r);
    return w;
  }
};

}  // namespace

std::unique_ptr<WaveInDriver> systemWaveIn() { return std::make_unique<WinmmWaveInDriver>(); }

}  // namespace audio
