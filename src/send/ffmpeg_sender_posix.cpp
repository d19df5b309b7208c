#include "send/ffmpeg_sender.h"

namespace send {

// FFmpeg's PulseAudio input names the source directly; the input list
// offers the source names it accepts (audio/device_catalog). Its default
// 50 ms fragments would reach the 20 ms meter ticks in bursts, leaving
// ticks without a chunk (metered as silence); 20 ms fragments keep pace.
// The DirectShow real-time buffer has no meaning here.
std::vector<std::string> captureInputArgs(const std::string& input) {
  return {"-f", "pulse", "-fragment_size", "1920", "-i", input};
}

}  // namespace send
