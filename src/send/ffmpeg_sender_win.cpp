#include "send/ffmpeg_sender.h"

namespace send {

// The runtime archive's FFmpeg is a current build: no child process to ask.
std::optional<FFmpegStats> probeFFmpegStats(const std::filesystem::path&, const std::function<bool()>&) {
  return FFmpegStats::muxPre;
}

std::vector<std::string> captureInputArgs(const std::string& input) {
  return {"-f", "dshow", "-rtbufsize", "100M", "-i", "audio=" + input};
}

}  // namespace send
