// FFmpeg's device listings (DirectShow's and PulseAudio's) as the input scan
// reads them: any text. Every name is non-empty and listed once.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device_catalog.h"
#include "fuzz/fuzz_target.h"

namespace {

void checkNames(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const auto& n : names) {
    DIVADIR_FUZZ_CHECK(!n.empty());
    DIVADIR_FUZZ_CHECK(seen.insert(n).second);
    DIVADIR_FUZZ_CHECK(n.find('\n') == std::string::npos);
  }
}

}  // namespace

DIVADIR_FUZZ_TARGET(device_listing) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkNames(audio::parseDshowAudioDevices(text));
  checkNames(audio::parsePulseSources(text));
  return 0;
}
