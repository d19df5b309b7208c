#include "send/ffmpeg_sender.h"

namespace send {

std::vector<std::string> captureInputArgs(const std::string& input) {
  return {"-f", "dshow", "-rtbufsize", "100M", "-i", "audio=" + input};
}

}  // namespace send
