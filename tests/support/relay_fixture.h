// The SRT relay of tools/audio-server as a child process of a test, and the
// small process controller it runs on (also good for FFmpeg, ffprobe and
// other programs a test starts and watches).
//
// Typical use (Linux):
//   auto relay = fixture::RelayProcess::start({.address = "127.0.0.23"});
//   ASSERT_TRUE(relay) << relay.error().text;
//   ... point the engine at (*relay)->address() : (*relay)->port() ...
//   ASSERT_TRUE((*relay)->waitForLine("accepted reader \"studio\"", 10s));
//   (*relay)->pause();  ... (*relay)->resume();      // freeze it (SIGSTOP/SIGCONT)
//   EXPECT_TRUE((*relay)->stop().cleanExit());        // SIGTERM, SIGKILL after a grace
//
// Tests that run side by side use different loopback addresses
// (127.0.0.N) with the product's port 8890, or port 0 for any free port
// (port() then tells which one the relay took).
//
// Relay lines on stderr, one per event:
//   listening on ADDR:PORT
//   accepted publisher|reader "ID" from ADDR:PORT (latency N ms)
//   refused ADDR:PORT: malformed stream ID "..."
//   refused ADDR:PORT: stream "ID" already has a publisher
//   reader "ID" from ADDR:PORT is not keeping up; dropping its messages
//   closed publisher "ID" from ADDR:PORT: WHY (N messages)
//   closed reader "ID" from ADDR:PORT: WHY (N messages delivered, M dropped)
//   stopped
//
// Processes are only ever signalled and reaped by their own PID, and only
// while not yet reaped, so a recycled PID is never hit. A child is killed if
// the thread that started it ends (PR_SET_PDEATHSIG), so a crashed test leaves
// no relay behind holding its address: start children from the test's own
// thread. One thread controls a ChildProcess; its output is captured on a
// thread of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace fixture {

using Clock = std::chrono::steady_clock;

// The port the product always uses for the audio server.
inline constexpr int kAudioServerPort = 8890;

struct OutputLine {
  Clock::time_point at;  // when the line was read
  std::string text;      // without the line end
};

struct ExitStatus {
  bool exited = false;  // ended through exit(); otherwise killed by `signal`
  int code = -1;
  int signal = 0;

  bool cleanExit() const { return exited && code == 0; }
  std::string describe() const;
};

struct ProcessOptions {
  std::string name;             // label in failure output; default: the program name
  bool captureStdout = false;   // stdout joins the captured lines; else it is inherited
};

class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH) with stdin on
  // /dev/null and stderr captured.
  static base::Result<std::unique_ptr<ChildProcess>> start(std::vector<std::string> argv,
                                                           ProcessOptions options = {});
  // Stops the process (stop()) if still running. If the running test has
  // failed, the captured output is printed to help find out why.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }

  std::vector<OutputLine> lines() const;
  std::size_t lineCount() const;
  // All captured lines, one per line, for failure messages.
  std::string output() const;
  std::size_t countLines(std::string_view containing) const;

  // The first line, at index `from` or later, that contains `text`; waits
  // until it comes, the time-out passes or the output ends.
  std::optional<std::string> waitForLine(std::string_view text, std::chrono::milliseconds timeout,
                                         std::size_t from = 0);
  // Waits until `count` lines contain `text`.
  bool waitForLines(std::string_view text, std::size_t count, std::chrono::milliseconds timeout);

  // Reaps the process if it ended; nullopt while it runs.
  std::optional<ExitStatus> poll();
  std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout);
  bool running() { return !poll().has_value(); }

  // Sends a signal by PID; an error once the process has been reaped.
  base::Status signal(int sig);
  // SIGSTOP, and waits until the kernel reports the process stopped.
  base::Status pause();
  // SIGCONT.
  base::Status resume();

  // SIGTERM (and SIGCONT, so a paused process can act on it), then SIGKILL
  // if it has not ended after `grace`. Waits for the end of its output.
  // Returns how it ended; calling it again returns the same.
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  ChildProcess() = default;
  void readOutput(std::stop_token stop);
  void finishOutput();

  pid_t pid_ = -1;
  std::string name_;
  int outFd_ = -1;
  std::optional<ExitStatus> exit_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<OutputLine> lines_;
  bool outputEnded_ = false;
  std::jthread reader_;
};

struct RelayOptions {
  std::string address = "127.0.0.1";
  int port = kAudioServerPort;  // 0: any free port
  std::chrono::milliseconds startTimeout = std::chrono::seconds(20);
  // A relay that demands this SRT passphrase (the file's first line) of
  // every caller; empty: none. keyLength 0 leaves the caller's.
  std::string passphraseFile = {};
  int keyLength = 0;
};

// Path of divadir-audio-server in this build (compile definition
// DIVADIR_AUDIO_SERVER_BIN); empty if the build did not provide it.
std::string audioServerBinary();

class RelayProcess {
 public:
  // Starts the relay and returns once it listens. Fails with the relay's own
  // output if it exits first (address taken, bad argument) or does not
  // report listening within the time-out.
  static base::Result<std::unique_ptr<RelayProcess>> start(RelayOptions options = {});

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // "srt://ADDR:PORT?streamid=STREAMID" (for FFmpeg and other URL clients).
  std::string url(std::string_view streamId) const;

  ChildProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  std::vector<OutputLine> lines() const { return process_->lines(); }
  std::string output() const { return process_->output(); }
  std::size_t lineCount() const { return process_->lineCount(); }
  std::size_t countLines(std::string_view containing) const {
    return process_->countLines(containing);
  }
  std::optional<std::string> waitForLine(std::string_view text, std::chrono::milliseconds timeout,
                                         std::size_t from = 0) {
    return process_->waitForLine(text, timeout, from);
  }
  bool waitForLines(std::string_view text, std::size_t count, std::chrono::milliseconds timeout) {
    return process_->waitForLines(text, count, timeout);
  }
  base::Status pause() { return process_->pause(); }
  base::Status resume() { return process_->resume(); }
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    return process_->stop(grace);
  }

 private:
  RelayProcess() = default;
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
  int port_ = 0;
};

}  // namespace fixture
