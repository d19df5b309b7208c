#include "send/ffmpeg_sender.h"

#include <chrono>
#include <mutex>
#include <span>
#include <thread>

namespace send {

// FFmpeg's PulseAudio input names the source directly; the input list
// offers the source names it accepts (audio/device_catalog). Its default
// 50 ms fragments would reach the 20 ms meter ticks in bursts, leaving
// ticks without a chunk (metered as silence). It captures in stereo at
// 48 kHz whatever the source, so 20 ms, the meter's chunk, is 3840 bytes:
// smaller fragments only multiply FFmpeg's packets (and, on an FFmpeg that
// reports through -debug_ts, its lines of text) without making the meter
// any faster. The DirectShow real-time buffer has no meaning here.
std::vector<std::string> captureInputArgs(const std::string& input) {
  return {"-f", "pulse", "-fragment_size", std::to_string(kCaptureFragmentBytes), "-i", input};
}

// /proc/PID/cmdline is every local user's to read.
bool ffmpegTakesPassphraseOnCommandLine() { return false; }

// The engine publishes on both paths (the pipe is there, and FFmpeg's SRT
// output could not leave from a path's source address).
bool ffmpegPublishesBothPaths() { return false; }

// SIGTERM: FFmpeg finishes as on "q", and its standard input stays on the
// null device (-nostdin).
std::string ffmpegStopInput() { return {}; }

std::optional<FFmpegStats> probeFFmpegStats(const std::filesystem::path& program,
                                            const std::function<bool()>& wanted) {
  using namespace std::chrono_literals;
  std::string help;
  std::mutex helpMu;
  platform::ChildSpec spec;
  spec.program = program;
  spec.args = {"-hide_banner", "-h", "long"};
  spec.stdoutMode = platform::ChildStdout::toStderr;
  spec.onStderr = [&](std::span<const std::uint8_t> b) {
    std::lock_guard l(helpMu);
    help.append(reinterpret_cast<const char*>(b.data()), b.size());
  };
  auto child = platform::ChildProcess::start(std::move(spec));
  if (!child) return FFmpegStats::muxPre;  // the send attempt reports the missing program
  const auto deadline = base::deadlineIn(10s);
  for (;;) {
    if ((*child)->waitUntil(base::deadlineIn(20ms))) break;
    if (!wanted()) {
      (*child)->kill();
      (void)(*child)->wait();
      return std::nullopt;
    }
    if (base::Clock::now() >= deadline) {
      (*child)->kill();
      (void)(*child)->wait();
      return FFmpegStats::muxPre;
    }
  }
  std::lock_guard l(helpMu);
  if (help.find("-debug_ts") == std::string::npos) return FFmpegStats::muxPre;  // not a real listing
  return help.find("-stats_mux_pre") != std::string::npos ? FFmpegStats::muxPre : FFmpegStats::debugTs;
}

}  // namespace send
