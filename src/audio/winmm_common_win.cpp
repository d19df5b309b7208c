#include "audio/winmm_common_win.h"

#include <mutex>

#include "base/text.h"

namespace audio {

void winmmReady() {
  static std::once_flag once;
  // Asking for the number of output devices builds winmm's tables for both
  // directions; call_once makes every other thread wait until they stand.
  std::call_once(once, [] { (void)waveOutGetNumDevs(); });
}

WAVEFORMATEX monoPcmFormat(int rate) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 1;
  format.nSamplesPerSec = rate;
  format.nAvgBytesPerSec = rate * 2;
  format.nBlockAlign = 2;
  format.wBitsPerSample = 16;
  format.cbSize = 0;
  return format;
}

std::string deviceName(const WCHAR (&szPname)[MAXPNAMELEN]) {
  std::size_t len = 0;
  while (len < MAXPNAMELEN && szPname[len] != 0) ++len;
  return base::narrow(std::wstring_view(szPname, len));
}

}  // namespace audio
