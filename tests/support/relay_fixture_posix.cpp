/*
 * Runs programs as child processes of a test and collects what they print as time-stamped lines.
 * ChildProcess::start forks and execs with the output on a pipe, whose read end goes to a reader
 * thread; the thread appends to lines_ under lock_ and wakes the waiting calls through changed_.
 * The end of the process is noticed by poll(), which keeps the status in exit_ for the calls that
 * ask later. stop() ends the process first and joins the reader second, and the destructor runs it
 * too. RelayProcess::start builds on this: it launches the audio server and learns its port from
 * the line it prints.
 */
#include "support/relay_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fixture {

namespace {

using namespace std::chrono_literals;

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Resolved before fork: the child may only make async-signal-safe calls.
std::optional<std::string> findProgram(const std::string& name) {
  // Directories can carry the execute bit as well, so access() alone would accept them; S_ISREG
  // rules them out.
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  // A name with a slash is a path already and is not looked up in PATH.
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory: "/usr/bin::/bin" also tries "./" plus the
    // name.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

// State letter from /proc/PID/stat ('T' when stopped); 0 if unknown.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may itself contain ") ".
  auto close = text.rfind(')');
  // The state stands two characters after the last ')': in "12 (a) b) T 1" that is 'T'. If the
  // process is gone the file reads as empty, no ')' is found and the result is 0.
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

}  // namespace

std::string ExitStatus::describe() const {
  char text[64];
  if (exited) {
    std::snprintf(text, sizeof text, "exit code %d", code);
  } else if (signal != 0) {
    std::snprintf(text, sizeof text, "killed by signal %d (%s)", signal, strsignal(signal));
  } else {
    std::snprintf(text, sizeof text, "unknown end");
  }
  return text;
}

// Errors are returned only for what fails up to the fork. A failing execv shows up later, as a
// "cannot execute" line in the output and exit code 127. The kernel sends the parent-death signal
// when the thread that forked ends, so call this from a thread that outlives the child.
base::Result<std::unique_ptr<ChildProcess>> ChildProcess::start(std::vector<std::string> argv,
                                                                ProcessOptions options) {
  if (argv.empty()) return base::fail("no program to start");
  auto program = findProgram(argv[0]);
  if (!program) return base::fail("program not found: " + argv[0]);

  std::vector<char*> cargv;
  // These pointers refer to the strings inside argv, so argv must stay untouched until the fork;
  // execv needs the closing null pointer.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Put together before the fork, because building a string allocates memory, which the child must
  // not do.
  const std::string execFailed = "cannot execute " + *program + "\n";

  int pipeFds[2];
  // Close-on-exec keeps other programs started meanwhile from inheriting the write end, which
  // would hold back the end of file. The copies dup2 makes in the child lose the flag and so
  // survive its exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::fail(errnoText("pipe2"));
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) {
    auto err = errnoText("open /dev/null");
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return base::fail(err);
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Child: async-signal-safe calls only until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal would ever come; a changed parent
    // PID reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    // Without captureStdout the child keeps writing to the test's own standard output; standard
    // error is captured either way.
    if (options.captureStdout) ::dup2(pipeFds[1], STDOUT_FILENO);
    // A test runner may block or ignore signals; the child starts plain.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Exec resets caught signals to their default but leaves ignored ones ignored, so these are
    // reset by hand.
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    ::execv(program->c_str(), cargv.data());
    ssize_t ignored = ::write(STDERR_FILENO, execFailed.data(), execFailed.size());
    (void)ignored;
    ::_exit(127);
  }
  // The close calls may overwrite errno, so fork's value is kept and put back before errnoText
  // reads it.
  const int forkErrno = errno;
  ::close(pipeFds[1]);
  ::close(devNull);
  if (pid < 0) {
    ::close(pipeFds[0]);
    errno = forkErrno;
    return base::fail(errnoText("fork"));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->outFd_ = pipeFds[0];
  child->name_ = options.name.empty() ? argv[0] : options.name;
  // Started last, since readOutput uses outFd_ at once. The bare pointer stays valid because the
  // destructor joins the thread through stop().
  child->reader_ = std::jthread([c = child.get()](std::stop_token st) { c->readOutput(st); });
  return child;
}

ChildProcess::~ChildProcess() {
  // Stopping comes first, so that the report below has the final status and the complete output.
  stop();
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "---- output of %s (pid %d, %s) ----\n%s---- end of %s ----\n",
                 name_.c_str(), static_cast<int>(pid_), exit_ ? exit_->describe().c_str() : "?",
                 output().c_str(), name_.c_str());
  }
}

// Body of the reader thread: cuts the byte stream into lines until the pipe ends, fails, or falls
// silent after a stop request.
void ChildProcess::readOutput(std::stop_token stop) {
  // Holds an unfinished line between reads: after "ab\ncd", "ab" is published and "cd" waits for
  // its newline.
  std::string partial;
  char buf[4096];
  auto publish = [this](std::string text) {
    std::lock_guard guard(lock_);
    lines_.push_back(OutputLine{Clock::now(), std::move(text)});
    changed_.notify_all();
  };
  for (;;) {
    pollfd p{outFd_, POLLIN, 0};
    // The 100 ms limit is how long a stop request can go unnoticed while the pipe is silent.
    int r = ::poll(&p, 1, 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Once asked to stop, read what is there but wait no more: a stray copy
    // of the pipe's write end elsewhere must not hang the test.
    if (r == 0) {
      if (stop.stop_requested()) break;
      continue;
    }
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the last write end is closed.
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      partial.erase(0, nl + 1);
      publish(std::move(line));
    }
  }
  // Final text without a newline still counts as a line.
  if (!partial.empty()) publish(std::move(partial));
  std::lock_guard guard(lock_);
  // Set after the last line is in, so whoever sees it true under the lock knows that lines_ will
  // not grow again.
  outputEnded_ = true;
  changed_.notify_all();
}

void ChildProcess::finishOutput() {
  // A second call ends here, which lets a test call stop() and the destructor call it again.
  if (!reader_.joinable()) return;
  {
    // The process has ended, so the end of its output follows at once,
    // unless a copy of the write end leaked into another process.
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, 2s, [this] { return outputEnded_; });
  }
  // This matters only if the wait above timed out: the reader then leaves at its next silent poll.
  // The descriptor is closed after the join because the reader still polls it until then.
  reader_.request_stop();
  reader_.join();
  ::close(outFd_);
  outFd_ = -1;
}

std::vector<OutputLine> ChildProcess::lines() const {
  std::lock_guard guard(lock_);
  // Returns a copy, as the reader may append as soon as the lock is released.
  return lines_;
}

std::size_t ChildProcess::lineCount() const {
  std::lock_guard guard(lock_);
  return lines_.size();
}

std::string ChildProcess::output() const {
  std::lock_guard guard(lock_);
  std::string all;
  for (const auto& l : lines_) {
    all += l.text;
    all += '\n';
  }
  return all;
}

std::size_t ChildProcess::countLines(std::string_view containing) const {
  std::lock_guard guard(lock_);
  std::size_t n = 0;
  for (const auto& l : lines_) {
    if (l.text.find(containing) != std::string::npos) ++n;
  }
  return n;
}

// Returns the first line at index `from` or later that contains `text`. Passing an earlier
// lineCount() as `from` keeps older lines from matching.
std::optional<std::string> ChildProcess::waitForLine(std::string_view text,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t from) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock guard(lock_);
  // Lines are only ever appended, so the search resumes where it stopped and looks at each line
  // once.
  std::size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      if (lines_[next].text.find(text) != std::string::npos) return lines_[next].text;
    }
    // Tested after the scan, so a match among the very last lines still wins over the end of the
    // output.
    if (outputEnded_) return std::nullopt;
    if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) {
      // Lines may have arrived between the time-out and the lock being taken again, hence one last
      // look.
      for (; next < lines_.size(); ++next) {
        if (lines_[next].text.find(text) != std::string::npos) return lines_[next].text;
      }
      return std::nullopt;
    }
  }
}

bool ChildProcess::waitForLines(std::string_view text, std::size_t count,
                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock guard(lock_);
  // Counts afresh from the first line each time, so lines printed before the call count too; a
  // `count` of 0 holds at once.
  auto enough = [&] {
    std::size_t n = 0;
    for (const auto& l : lines_) {
      if (l.text.find(text) != std::string::npos) ++n;
    }
    return n >= count;
  };
  while (!enough()) {
    if (outputEnded_) return false;
    if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) return enough();
  }
  return true;
}

// The one place that calls waitpid. A child can be reaped only once, so the status is kept in
// exit_ and answered from there afterwards.
std::optional<ExitStatus> ChildProcess::poll() {
  if (exit_) return exit_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0 && errno == EINTR) return std::nullopt;
  ExitStatus st;
  if (r == pid_) {
    if (WIFEXITED(status)) {
      st.exited = true;
      st.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      st.signal = WTERMSIG(status);
    }
  }
  // r < 0 (ECHILD): someone else reaped it; it is gone all the same, and
  // its PID must not be signalled any more.
  exit_ = st;
  return exit_;
}

std::optional<ExitStatus> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Asked before the deadline is checked, so even a zero timeout looks once.
    if (auto st = poll()) return st;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

base::Status ChildProcess::signal(int sig) {
  // A child that has ended but is not yet reaped still occupies its PID, so after an empty poll()
  // the kill below cannot hit a stranger.
  if (poll()) return base::fail(name_ + " has already ended");
  if (::kill(pid_, sig) != 0) return base::fail(errnoText("kill"));
  return {};
}

base::Status ChildProcess::pause() {
  if (auto s = signal(SIGSTOP); !s) return s;
  const auto deadline = Clock::now() + 5s;
  // kill() returns before the stop has taken effect, so the state in /proc is watched until it
  // reads 'T'.
  while (processState(pid_) != 'T') {
    if (poll()) return base::fail(name_ + " ended instead of stopping");
    if (Clock::now() >= deadline) return base::fail(name_ + " did not stop within 5 s");
    std::this_thread::sleep_for(2ms);
  }
  return {};
}

base::Status ChildProcess::resume() { return signal(SIGCONT); }

// Asks with SIGTERM, then forces with SIGKILL after `grace`. SIGCONT follows SIGTERM because a
// paused process would not act on the SIGTERM until it is continued.
ExitStatus ChildProcess::stop(std::chrono::milliseconds grace) {
  if (!poll()) {
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);
    if (!waitForExit(grace)) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be ignored; this only waits for the kernel.
      while (!waitForExit(1s)) {
      }
    }
  }
  finishOutput();
  // Set on every path: the code gets here only after poll() has reported an end.
  return *exit_;
}

std::string audioServerBinary() {
#ifdef DIVADIR_AUDIO_SERVER_BIN
  return DIVADIR_AUDIO_SERVER_BIN;
#else
  return {};
#endif
}

base::Result<std::unique_ptr<RelayProcess>> RelayProcess::start(RelayOptions options) {
  const std::string binary = audioServerBinary();
  if (binary.empty()) {
    return base::fail("the relay's path is unknown: DIVADIR_AUDIO_SERVER_BIN is not defined for divadir_testsupport");
  }
  const std::string where = options.address + ":" + std::to_string(options.port);
  std::vector<std::string> argv = {binary, "--listen", options.address, "--port", std::to_string(options.port)};
  // Passed only when set, which otherwise leaves the choice to the relay.
  if (!options.passphraseFile.empty()) argv.insert(argv.end(), {"--passphrase-file", options.passphraseFile});
  if (options.keyLength != 0) argv.insert(argv.end(), {"--key-length", std::to_string(options.keyLength)});
  auto child = ChildProcess::start(std::move(argv), ProcessOptions{.name = "relay " + where});
  if (!child) return std::unexpected(child.error());

  const std::string marker = "listening on ";
  auto line = (*child)->waitForLine(marker, options.startTimeout);
  if (!line) {
    // Stopped before the message is built, so that it carries the final status and all the output.
    ExitStatus st = (*child)->stop(1s);
    return base::fail("relay on " + where + " did not start (" + st.describe() + "):\n" +
                      (*child)->output());
  }
  std::string endpoint = line->substr(line->find(marker) + marker.size());
  auto colon = endpoint.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(endpoint.c_str() + colon + 1);
  if (port <= 0) {
    (*child)->stop(1s);
    return base::fail("relay on " + where + " reported no usable port: " + *line);
  }

  std::unique_ptr<RelayProcess> relay(new RelayProcess());
  relay->process_ = std::move(*child);
  relay->address_ = options.address;
  // The port the relay reported, not the one asked for.
  relay->port_ = port;
  return relay;
}

std::string RelayProcess::url(std::string_view streamId) const {
  // The stream ID goes in as it is, without percent-encoding.
  return "srt://" + address_ + ":" + std::to_string(port_) + "?streamid=" + std::string(streamId);
}

}  // namespace fixture
