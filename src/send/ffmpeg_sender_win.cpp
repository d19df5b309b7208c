#include "send/ffmpeg_sender.h"

namespace send {

// The runtime archive's FFmpeg is a current build: no child process to ask.
std::optional<FFmpegStats> probeFFmpegStats(const std::filesystem::path&, const std::function<bool()>&) {
  return FFmpegStats::muxPre;
}

// A hidden FFmpeg without a console of ours gets no Ctrl-C or Ctrl-Break,
// and TerminateProcess leaves its SRT connection for the server to time out;
// "q" on its standard input makes it finish as from a keyboard.
std::string ffmpegStopInput() { return "q"; }

std::vector<std::string> captureInputArgs(const std::string& input) {
  return {"-f", "dshow", "-rtbufsize", "100M", "-i", "audio=" + input};
}

}  // namespace send
