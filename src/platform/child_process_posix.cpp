#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

  std::mutex mu;  // guards reaped/exit, so kill never signals a reaped PID
  bool reaped = false;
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

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  base::ScopeExit destroySpawnSettings([&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  });

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  switch (spec.stdoutMode) {
    case ChildStdout::discard:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      break;
    case ChildStdout::pipe:
      posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
      break;
    case ChildStdout::toStderr:
      posix_spawn_file_actions_adddup2(&actions, err->write.get(), 1);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  // The child starts with default signal handling and nothing blocked,
  // whatever this process did to its own (an ignored SIGPIPE would keep
  // FFmpeg writing into a closed pipe).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = spec.program.string();
  std::vector<std::string> argvText;
  argvText.reserve(spec.args.size() + 1);
  argvText.push_back(program);
  for (const auto& a : spec.args) argvText.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                        : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(base::errorf(kChildStartFailedText, program.c_str(), std::strerror(rc)));

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  err->write.reset();
  if (out) {
    out->write.reset();
    impl->out = std::move(out->read);
    impl->outReader = PipeReader(impl->out.get());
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

void ChildProcess::kill() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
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
  return "ffmpeg";
}

}  // namespace platform
