// Child processes for FFmpeg: started hidden and without a console window,
// standard input from the null device, standard output and standard error
// on pipes to us, killed and waited for from any thread.
//
//   platform::ChildSpec spec{.program = ffmpeg, .args = args};
//   spec.stdoutMode = platform::ChildStdout::pipe;
//   spec.onStderr = [&](std::span<const std::uint8_t> b) { writer.write(b); };
//   auto child = platform::ChildProcess::start(std::move(spec));
//   if (!child) ...;                          // program missing, pipe failed
//   read (*child)->output() until it gives 0; (*child)->wait();
//
// Ending a child that should finish on its own (FFmpeg closing its
// connections): requestStop(), then kill() if it has not ended after a
// bounded wait. requestStop() asks the way the platform allows for a
// hidden child: Linux sends SIGTERM; Windows has no signal for a process
// without a console of ours, so there it writes ChildSpec::stopInput to the
// child's standard input (FFmpeg reads "q").
//
// Standard error is copied to `onStderr` on a task of the child's own, from
// the start until the pipe ends; wait() returns only after the last block
// has been delivered, so a caller that waited has seen everything.
//
// Windows: the command line is built so that CommandLineToArgvW (and the C
// runtime's own parser, which follows the same rules) gives back every
// argument unchanged — spaces, quotes, backslashes and all.
//
// A child never outlives us: if this program ends without killing it (a
// crash, a kill from outside), the system ends the child too. Linux: the
// child gets SIGKILL when the thread that started it ends
// (PR_SET_PDEATHSIG), so start a child from a thread that waits for it.
// Windows: every child is in one job object of ours that kills its
// processes when its last handle, ours, closes with the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/byte_stream.h"
#include "base/cancel.h"
#include "base/error.h"

namespace platform {

enum class ChildStdout {
  discard,   // to the null device
  pipe,      // readable through ChildProcess::output()
  toStderr,  // into the standard error pipe, mixed with what it carries
};

struct ChildSpec {
  // A path, or on Linux a bare name looked up in the absolute entries of
  // PATH. The product passes full paths only.
  std::filesystem::path program;
  std::vector<std::string> args;  // UTF-8, without the program itself
  ChildStdout stdoutMode = ChildStdout::discard;
  // Receives every block the child writes to standard error (and to standard
  // output with ChildStdout::toStderr). Called on the copier task only, one
  // block at a time. Empty: the output is read and dropped.
  std::function<void(std::span<const std::uint8_t>)> onStderr;
  // Windows: what requestStop() writes to the child's standard input, which
  // is then a pipe of ours instead of the null device. Empty: standard input
  // is the null device and requestStop() asks nothing there. Linux asks
  // with SIGTERM and leaves standard input on the null device.
  std::string stopInput;
  // Linux: one more pipe from the child, for a stream that must not share
  // standard output (FFmpeg's transport stream beside its PCM copy). The
  // child gets its write end as an open descriptor; every argument's
  // kExtraOutputFd is replaced by that descriptor's number ("pipe:" +
  // kExtraOutputFd is FFmpeg's name for it). Read it through extraOutput().
  // Windows: not offered (start fails with kExtraOutputUnsupportedText).
  bool extraOutput = false;
};

inline constexpr std::string_view kExtraOutputFd = "{extra-output-fd}";
inline constexpr const char* kExtraOutputUnsupportedText = "saída adicional de processo não disponível";

// How a child ended.
struct ChildExit {
  bool exited = false;  // ended on its own; otherwise killed (signal / TerminateProcess)
  int code = -1;        // exit status when exited
  bool success() const { return exited && code == 0; }
  std::string describe() const;  // "exit status 1", "killed", for logs
};

inline constexpr const char* kChildStartFailedText = "falha ao iniciar o processo %s: %s";

class ChildProcess {
 public:
  // Creates the pipes and starts the program. Errors: the pipes could not be
  // made, or the program could not be started (missing, not executable).
  static base::Result<std::unique_ptr<ChildProcess>> start(ChildSpec spec);

  // Kills a child still running, waits for it and joins the copier.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process identifier.
  std::uint32_t id() const;

  // Standard output with ChildStdout::pipe; reads give 0 once the child (and
  // anything it handed the pipe to) has closed it. Not usable otherwise.
  // One reader at a time.
  base::ByteStream& output();
  // The extra pipe of ChildSpec::extraOutput, the same way. One reader.
  base::ByteStream& extraOutput();

  // Kills the child if it still runs. Any thread, any number of times; never
  // hits another process that happens to reuse the identifier.
  void kill();

  // Asks the child to end on its own (see the top of this file) and returns
  // at once. Any thread, any number of times; it asks once.
  void requestStop();

  // Waits for the child to end and for its standard error to be delivered.
  // Any thread; later calls return the same.
  ChildExit wait();
  // The same with a deadline; nullopt while it still runs at the deadline.
  std::optional<ChildExit> waitUntil(base::Deadline deadline);

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Windows command-line quoting: one argument as CommandLineToArgvW reads it
// back. Plain arguments stay as they are; others are put in double quotes,
// with backslashes doubled only where they precede a quote.
std::string quoteWindowsArgument(std::string_view arg);
// The program and its arguments as one command line.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// The FFmpeg program, always as a full path (a bare name would let the
// current directory, or a relative PATH entry, choose the program):
// "ffmpeg.exe" in the runtime directory on Windows; on Linux the runtime
// directory's "ffmpeg" when it is there and executable, else the system's,
// found in the absolute entries of PATH. `runtimeDir` must be absolute
// (app::Engine makes it so).
std::filesystem::path ffmpegProgram(const std::filesystem::path& runtimeDir);

}  // namespace platform
