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

// Another user's process command line is read from the process's memory
// (PROCESS_VM_READ), which the default security of a standard user's
// process grants to that user, SYSTEM and administrators only: FFmpeg's
// own SRT output takes the passphrase, as the product's list always
// reached the server.
bool ffmpegTakesPassphraseOnCommandLine() { return true; }

// No extra pipe for a child here (platform::ChildSpec::extraOutput): FFmpeg's
// tee publishes on both paths.
bool ffmpegPublishesBothPaths() { return true; }

std::vector<std::string> captureInputArgs(const std::string& input) {
  return {"-f", "dshow", "-rtbufsize", "100M", "-i", "audio=" + input};
}

}  // namespace send
