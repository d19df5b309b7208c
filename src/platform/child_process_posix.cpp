#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/scope_exit.h"
#include "platform/child_process.h"

extern char** environ;

namespace platform {

namespace {

using namespace std::chrono_literals;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct PipeFds {
  Fd read;
  Fd write;
};

// `name` looked up in PATH as execvp would (absolute entries only: a
// relative or empty entry would make the current directory decide).
std::optional<std::string> searchPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

base::Result<PipeFds> makePipe() {
  int fds[2];
  // Close-on-exec from the start: a child started by another thread at
  // the same moment must not inherit our ends, or our reader would never
  // see the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::errorf("falha ao criar pipe: %s", std::strerror(errno)));
  return PipeFds{Fd(fds[0]), Fd(fds[1])};
}

class PipeReader final : public base::ByteStream {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> into) override {
    if (fd_ < 0) return base::fail("saída do processo indisponível");
    if (into.empty()) return std::size_t{0};
    for (;;) {
      const ssize_t n = ::read(fd_, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return std::unexpected(base::errorf("falha ao ler a saída do processo: %s", std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  Fd out;
  PipeReader outReader{-1};
  Fd extra;
  PipeReader extraReader{-1};

  std::mutex mu;  // guards reaped/exit, so kill never signals a reaped PID
  bool reaped = false;
  bool stopAsked = false;
  ChildExit exit;

  std::mutex joinMu;
  std::thread copier;

  // Blocks (or polls) until the child has ended, without reaping it.
  bool ended(bool block) {
    for (;;) {
      siginfo_t info{};
      const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
      if (r == 0) return info.si_pid == pid;
      if (errno == EINTR) continue;
      return true;  // ECHILD: already reaped
    }
  }

  void reap() {
    std::lock_guard lock(mu);
    if (reaped) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    if (r == pid && WIFEXITED(status)) {
      exit.exited = true;
      exit.code = WEXITSTATUS(status);
    } else {
      exit.exited = false;
      exit.code = -1;
    }
  }

  ChildExit finish() {
    reap();
    {
      std::lock_guard lock(joinMu);
      if (copier.joinable()) copier.join();
    }
    std::lock_guard lock(mu);
    return exit;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  kill();
  (void)impl_->finish();
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::start(ChildSpec spec) {
  auto err = makePipe();
  if (!err) return std::unexpected(err.error());
  std::optional<PipeFds> out;
  if (spec.stdoutMode == ChildStdout::pipe) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    out = std::move(*p);
  }

  std::optional<PipeFds> extra;
  if (spec.extraOutput) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    extra = std::move(*p);
    // Its number goes into the arguments before the fork.
    const std::string number = std::to_string(extra->write.get());
    for (auto& a : spec.args) {
      for (auto at = a.find(kExtraOutputFd); at != std::string::npos; at = a.find(kExtraOutputFd, at)) {
        a.replace(at, kExtraOutputFd.size(), number);
        at += number.size();
      }
    }
  }

  const std::string program = spec.program.string();
  // Found here, before the fork: the child may only make plain system calls.
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    if (auto found = searchPath(program)) path = *found;
  }
  std::vector<std::string> argvText;
  argvText.reserve(spec.args.size() + 1);
  argvText.push_back(program);
  for (const auto& a : spec.args) argvText.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child tells why exec failed through this pipe; a successful exec
  // closes it (close-on-exec) and the read sees the end.
  auto report = makePipe();
  if (!report) return std::unexpected(report.error());

  const int outFd = out ? out->write.get() : -1;
  const int extraFd = extra ? extra->write.get() : -1;
  const int errFd = err->write.get();
  const int reportFd = report->write.get();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(base::errorf(kChildStartFailedText, program.c_str(), std::strerror(errno)));
  }
  if (pid == 0) {
    // The child, until exec: async-signal-safe calls only.
    // Ends with us: a crash (or a kill) of this program takes FFmpeg with it
    // instead of leaving it publishing on its own. The signal comes when the
    // thread that started the child ends, so children are started by a
    // thread that outlives them (the send loop waits for its FFmpeg).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // we already died before the line above
    const auto fail = [reportFd] {
      const int e = errno;
      (void)!::write(reportFd, &e, sizeof e);
      ::_exit(127);
    };
    // Default signal handling and nothing blocked, whatever this process
    // did to its own (an ignored SIGPIPE would keep FFmpeg writing into a
    // closed pipe).
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int nul = ::open("/dev/null", O_RDWR);
    if (nul < 0) fail();
    if (::dup2(nul, 0) < 0) fail();
    int stdoutTarget = nul;
    if (spec.stdoutMode == ChildStdout::pipe) stdoutTarget = outFd;
    if (spec.stdoutMode == ChildStdout::toStderr) stdoutTarget = errFd;
    if (::dup2(stdoutTarget, 1) < 0) fail();
    if (::dup2(errFd, 2) < 0) fail();
    // Every other descriptor is close-on-exec (ours are made so) or closed
    // here, so the child holds no pipe end that would keep a reader waiting.
    // The extra output is the one kept open across the exec.
    int keep[2] = {reportFd, extraFd};
    if (keep[1] >= 0 && keep[1] < keep[0]) std::swap(keep[0], keep[1]);
    unsigned from = 3;
    for (const int k : keep) {
      if (k < 0) continue;
      if (static_cast<unsigned>(k) > from) ::close_range(from, static_cast<unsigned>(k) - 1, 0);
      from = static_cast<unsigned>(k) + 1;
    }
    ::close_range(from, ~0u, 0);
    if (extraFd >= 0 && ::fcntl(extraFd, F_SETFD, 0) != 0) fail();
    ::execve(path.c_str(), argv.data(), environ);
    fail();
  }

  report->write.reset();
  int childErrno = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(base::errorf(kChildStartFailedText, program.c_str(), std::strerror(childErrno)));
  }

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  err->write.reset();
  if (out) {
    out->write.reset();
    impl->out = std::move(out->read);
    impl->outReader = PipeReader(impl->out.get());
  }
  if (extra) {
    extra->write.reset();
    impl->extra = std::move(extra->read);
    impl->extraReader = PipeReader(impl->extra.get());
  }
  impl->copier = std::thread([fd = std::move(err->read), sink = std::move(spec.onStderr)]() mutable {
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (sink) sink(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    }
  });
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

base::ByteStream& ChildProcess::output() { return impl_->outReader; }

base::ByteStream& ChildProcess::extraOutput() { return impl_->extraReader; }

std::uint32_t ChildProcess::id() const { return static_cast<std::uint32_t>(impl_->pid); }

void ChildProcess::kill() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

void ChildProcess::requestStop() {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped || impl_->stopAsked) return;
  impl_->stopAsked = true;
  ::kill(impl_->pid, SIGTERM);
}

ChildExit ChildProcess::wait() {
  impl_->ended(true);
  return impl_->finish();
}

std::optional<ChildExit> ChildProcess::waitUntil(base::Deadline deadline) {
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->reaped) break;
    }
    if (impl_->ended(false)) break;
    if (base::Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return impl_->finish();
}

std::filesystem::path ffmpegProgram(const std::filesystem::path& runtimeDir) {
  if (!runtimeDir.empty()) {
    const auto own = runtimeDir / "ffmpeg";
    if (::access(own.c_str(), X_OK) == 0) return own;
  }
  // The system's, as a full path found in PATH's absolute entries; where
  // there is none, the usual place, so that the start fails naming it.
  if (auto found = searchPath("ffmpeg")) return *found;
  return "/usr/bin/ffmpeg";
}

}  // namespace platform
