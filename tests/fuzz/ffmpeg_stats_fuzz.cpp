// FFmpeg's standard error as the AAC sender reads it, in both statistics
// modes. The first byte picks where the text is cut into two writes; the
// count and the log must not depend on where FFmpeg's output was cut (while
// no line outgrows the pending limit), and the pending text never grows
// past its limit.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "send/ffmpeg_sender.h"

namespace {

struct Run {
  std::atomic<int64_t> bytes{0};
  std::string log;
};

}  // namespace

DIVADIR_FUZZ_TARGET(ffmpeg_stats) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool longLine = false;
  for (std::size_t at = 0, lf; at <= text.size(); at = lf + 1) {
    lf = text.find('\n', at);
    if (lf == std::string_view::npos) lf = text.size();
    if (lf - at > send::kStatsPendingLimit / 2) longLine = true;
  }
  for (const send::FFmpegStats mode : {send::FFmpegStats::muxPre, send::FFmpegStats::debugTs}) {
    Run whole, split;
    send::sendStatsWriter a([&](std::string_view s) { whole.log.append(s); }, whole.bytes, mode);
    send::sendStatsWriter b([&](std::string_view s) { split.log.append(s); }, split.bytes, mode);
    DIVADIR_FUZZ_CHECK(a.Write(text) == text.size());
    const std::string_view first = text.substr(0, std::min(cut, text.size()));
    const std::string_view second = text.substr(first.size());
    DIVADIR_FUZZ_CHECK(b.Write(first) == first.size());
    DIVADIR_FUZZ_CHECK(b.pending().size() <= send::kStatsPendingLimit);
    DIVADIR_FUZZ_CHECK(b.Write(second) == second.size());
    DIVADIR_FUZZ_CHECK(a.pending().size() <= send::kStatsPendingLimit);
    DIVADIR_FUZZ_CHECK(b.pending().size() <= send::kStatsPendingLimit);
    DIVADIR_FUZZ_CHECK(whole.bytes.load() >= 0);
    if (!longLine) {
      DIVADIR_FUZZ_CHECK(whole.bytes.load() == split.bytes.load());
      DIVADIR_FUZZ_CHECK(whole.log == split.log);
      DIVADIR_FUZZ_CHECK(a.pending() == b.pending());
    }
  }
  return 0;
}
