// process.h on Linux.
#include <errno.h>
#include <malloc.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/cancel.h"
#include "platform/process.h"

extern char** environ;

namespace platform {

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

base::Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("não foi possível achar o executável do programa: " + ec.message());
  return p;
}

std::vector<std::string> processArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    args.emplace_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

base::Status startDetached(const DetachedSpec& spec) {
  // Everything the children need is made before fork: after it, in a
  // process with other threads, only async-signal-safe calls are allowed.
  std::vector<std::string> all;
  all.push_back(spec.program.native());
  all.insert(all.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string program = spec.program.native();
  const std::string cwd = spec.workingDirectory.native();

  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it (close-on-exec) without a word.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return base::fail(std::string("falha ao criar pipe: ") + std::strerror(errno));

  // Two forks: the middle process ends at once and is reaped here, so the
  // program is adopted by init and is nobody's zombie, ours least of all.
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::fail(std::string("falha ao iniciar o processo: ") + std::strerror(err));
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();  // its own session: a signal to our process group spares it
    const pid_t child = ::fork();
    if (child < 0) {
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(1);
    }
    if (child > 0) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      err = errno;
    } else {
      ::execve(program.c_str(), argv.data(), environ);
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    return base::fail("falha ao iniciar o processo " + program + ": " + std::strerror(err));
  }
  return {};
}

ProcessWait waitForProcessEnd(std::uint32_t pid, std::chrono::milliseconds limit) {
  // Linux process identifiers are positive ints; a larger number names nobody.
  if (pid > static_cast<std::uint32_t>(INT32_MAX)) return ProcessWait::noSuchProcess;
  if (pid == 0) return ProcessWait::failed;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return ProcessWait::noSuchProcess;
    if (errno != ENOSYS) return ProcessWait::failed;
    // Kernels before 5.3: ask now and then whether it is still there.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return ProcessWait::noSuchProcess;
    const auto deadline = base::Clock::now() + limit;
    while (base::Clock::now() < deadline) {
      if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return ProcessWait::ended;
      ::usleep(50 * 1000);
    }
    return ProcessWait::stillRunning;
  }
  // A pidfd becomes readable when the process ends (whether or not its
  // parent has reaped it yet).
  const auto deadline = base::Clock::now() + limit;
  ProcessWait result = ProcessWait::stillRunning;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now());
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) {
      result = ProcessWait::ended;
      break;
    }
    if (r == 0) break;
    if (errno != EINTR) {
      result = ProcessWait::failed;
      break;
    }
  }
  ::close(fd);
  return result;
}

void returnLargeBlocksToSystem() {
  // Setting the threshold also turns its automatic raising off.
  (void)mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // And the smaller blocks of those short-lived threads share two heaps
  // instead of spreading over one per thread (up to eight per core), each
  // keeping the free holes that its threads left.
  (void)mallopt(M_ARENA_MAX, 2);
}

}  // namespace platform
