// pulse_fixture.h on Linux: the pulseaudio daemon, pacat and parec as child
// processes, each stopped by its PID by the object that started it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/pulse_fixture.h"

// POSIX leaves this declaration to the program. spawn() copies the list for each child, so a
// variable set with setenv here reaches children started later.
extern char** environ;

namespace pulse {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// execve does not search PATH, so the search happens here, before the fork. An empty entry stands
// for the current folder, and the result is empty when no folder has an executable of that name.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path p = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// How spawn() sets up a child. The descriptors stay the caller's: spawn() copies them into the
// child but does not close them in the parent.
struct SpawnOptions {
  std::vector<std::string> env;  // "NAME=value" added to (or replacing in) ours
  int stdinFd = -1;              // default: /dev/null
  int stdoutFd = -1;             // default: /dev/null
  int stderrFd = -1;             // default: /dev/null
  bool dieWithUs = false;        // SIGTERM when the starting thread ends
};

// fork + execve; everything the child needs is built before the fork, so the
// child only makes async-signal-safe calls.
base::Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& o) {
  const std::string exe = findProgram(argv.at(0));
  if (exe.empty()) return std::unexpected(base::errorf("%s não encontrado", argv[0].c_str()));

  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& add : o.env) {
      const auto eq = add.find('=');
      // The comparison includes the "=", so the whole name must match: "LANG=C" replaces
      // "LANG=pt_BR" but leaves "LANGUAGE=pt" alone.
      if (entry.substr(0, eq + 1) == std::string_view(add).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) envText.emplace_back(entry);
  }
  for (const auto& add : o.env) envText.push_back(add);
  std::vector<char*> envp, args;
  // Pointers into the strings are taken only when envText is complete, since adding to it could
  // move them.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText(argv);
  for (auto& a : argText) args.push_back(a.data());
  args.push_back(nullptr);

  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return std::unexpected(base::errorf("/dev/null: %s", std::strerror(errno)));
  const int in = o.stdinFd >= 0 ? o.stdinFd : devNull;
  const int out = o.stdoutFd >= 0 ? o.stdoutFd : devNull;
  const int err = o.stderrFd >= 0 ? o.stderrFd : devNull;
  // Remembered before the fork, so that the child can tell whether its parent is still the same.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(devNull);
    return std::unexpected(base::errorf("fork: %s", std::strerror(e)));
  }
  if (pid == 0) {
    if (o.dieWithUs) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // A parent that died before the prctl call can no longer trigger the signal. The child then
      // already has another parent, and it leaves instead of running on unattended.
      if (::getppid() != parent) ::_exit(127);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Our descriptors are close-on-exec; the three above are fresh copies.
    sigset_t none;
    // A blocked signal stays blocked across fork and execve. With an empty mask the SIGTERM that
    // stopChild sends gets through, whatever the calling thread had blocked.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exe.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::close(devNull);
  // A pid means that the fork worked, not that the program runs: a failing execve shows up later
  // as exit status 127.
  return pid;
}

// SIGTERM, then SIGKILL if it has not gone after `grace`.
void stopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  // kill takes 0 and negative numbers as process groups, and -1 as everything we may signal, so
  // they must not get past here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto end = Clock::now() + grace;
  while (Clock::now() < end) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means that the child has already been collected, as happens when it was waited for
    // elsewhere. Either way there is nothing left to stop.
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be ignored, so this wait has no time limit; it also collects the child.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Runs a program to its end and returns its standard output; error on a
// non-zero exit.
base::Result<std::string> run(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(base::errorf("pipe: %s", std::strerror(errno)));
  SpawnOptions o;
  o.stdoutFd = fds[1];
  // Our copy of the write end is closed right after this. While it was open, the read loop below
  // would never see the end of the output.
  auto pid = spawn(argv, o);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  std::string out;
  char buf[4096];
  // The output is read to its end before waiting for the exit: a child with more to say than the
  // pipe holds would block in its write and never finish.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  // The message shows the raw wait status, in which an exit code of 1 reads as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(base::errorf("%s terminou com estado %d", argv[0].c_str(), status));
  return out;
}

// Tells whether something accepts connections on the socket, which the mere existence of its file
// would not show. The connection is closed again at once.
bool socketAnswers(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is not written, so the path keeps its
  // terminator.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A server someone else started: make sure the test sinks and defaults are
// there as daemonScript() makes them.
base::Status ensureSinks() {
  // pactl finds the server through the PULSE_SERVER it inherits from us.
  auto list = run({"pactl", "list", "short", "sinks"});
  if (!list) return std::unexpected(list.error());
  for (const char* sink : kTestSinks) {
    bool present = false;
    std::stringstream lines(*list);
    std::string line;
    while (std::getline(lines, line)) {
      std::stringstream fields(line);
      std::string index, name;
      // A line of the short list begins with the index and the name, as in "3 sonvale_a ...".
      // Comparing the whole second field avoids a hit on a longer name.
      fields >> index >> name;
      if (name == sink) present = true;
    }
    if (present) continue;
    auto loaded = run({"pactl", "load-module", "module-null-sink", std::string("sink_name=") + sink, "rate=48000",
                       "channels=1", std::string("sink_properties=device.description=") + sink});
    if (!loaded) return std::unexpected(loaded.error());
  }
  // The defaults are set even when all sinks were there, since the server may have had others.
  for (const std::vector<std::string>& set :
       {std::vector<std::string>{"pactl", "set-default-sink", kDefaultSink},
        std::vector<std::string>{"pactl", "set-default-source", std::string(kDefaultSourceSink) + ".monitor"}}) {
    if (auto ok = run(set); !ok) return std::unexpected(ok.error());
  }
  return {};
}

// The last 2000 bytes of a log for an error message, where the reason for an exit usually stands;
// empty when the file cannot be read.
std::string fileTail(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  return t.size() > 2000 ? t.substr(t.size() - 2000) : t;
}

// A test process that died without running its exit handlers leaves its
// daemon's folder behind (the daemon itself goes with it). Each folder names
// the process that made it; clear the ones whose process is gone.
void removeAbandonedFolders() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    if (!entry.path().filename().string().starts_with("divadir-pulse-")) continue;
    std::ifstream owner(entry.path() / "owner");
    long pid = 0;
    // A folder without a readable owner is left alone: another process may have just created it
    // and not written the number yet.
    if (!(owner >> pid) || pid <= 0) continue;
    // Signal 0 delivers nothing and only checks that the process exists. Other errors than ESRCH,
    // such as EPERM for another user's process, mean it is there, so its folder stays.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    fs::remove_all(entry.path(), ec);
  }
}

// A daemon of our own in a fresh temporary folder, with the test sinks,
// answering on its socket.
struct Daemon {
  // Plain values without a destructor: whoever receives them has to stop the process and remove
  // the folder, as Server and PrivateServer do.
  std::string dir;
  long pid = 0;
  std::string address;
};

base::Result<Daemon> startDaemon() {
  Daemon d;
  std::string pattern = (fs::temp_directory_path() / "divadir-pulse-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards pattern holds the name of the new folder.
  if (!::mkdtemp(pattern.data())) return std::unexpected(base::errorf("mkdtemp: %s", std::strerror(errno)));
  d.dir = pattern;
  const fs::path dir(pattern);
  // Read by removeAbandonedFolders in later test processes.
  std::ofstream(dir / "owner") << ::getpid() << "\n";
  // The mode is set separately so that it does not depend on the umask.
  for (const char* sub : {"runtime", "home", "state"}) {
    std::error_code ec;
    fs::create_directory(dir / sub, ec);
    ::chmod((dir / sub).c_str(), 0700);
  }
  const std::string socket = (dir / "runtime" / "native").string();
  {
    // The inner block closes the file, and so writes it out, before the daemon is started to read
    // it.
    std::ofstream script(dir / "daemon.pa");
    script << daemonScript(socket);
  }
  const fs::path log = dir / "daemon.log";

  // The parent-death signal is tied to the thread that forked, not to the process. It is therefore
  // asked for only on the main thread, where thread id and process id are equal; a daemon started
  // from a helper thread would otherwise end with that thread.
  SpawnOptions o;
  // Home, runtime, state and configuration all lie in the new folder, so the daemon neither reads
  // nor changes those of the user running the tests.
  o.env = {"HOME=" + (dir / "home").string(),
           "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
           "PULSE_RUNTIME_PATH=" + (dir / "runtime").string(),
           "PULSE_STATE_PATH=" + (dir / "state").string(),
           "XDG_CONFIG_HOME=" + (dir / "home").string(),
           // Untranslated "Monitor of …" descriptions.
           "LANG=C", "LC_ALL=C", "LANGUAGE=C",
           "DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  // A crashed test process must not leave a daemon that never exits idle.
  o.dieWithUs = ::gettid() == ::getpid();
  // --daemonize=no keeps the daemon as our direct child under this pid, which waitpid and
  // stopChild need.
  auto pid = spawn({"pulseaudio", "-n", "-F", (dir / "daemon.pa").string(), "--exit-idle-time=-1",
                    "--daemonize=no", "--use-pid-file=no", "--system=no", "--realtime=no",
                    "--high-priority=no", "--log-target=file:" + log.string()},
                   o);
  const auto removeDir = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  if (!pid) {
    removeDir();
    return std::unexpected(pid.error());
  }

  const auto deadline = Clock::now() + std::chrono::seconds(15);
  // The daemon opens its socket as the last step of its script, so an answer also means that the
  // sinks are loaded.
  while (!socketAnswers(socket)) {
    int status = 0;
    // An early exit is noticed here instead of after the full 15 s. This call also collects the
    // child, so no stopChild follows.
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      auto err = base::errorf("pulseaudio terminou (estado %d):\n%s", status, fileTail(log).c_str());
      removeDir();
      return std::unexpected(err);
    }
    if (Clock::now() > deadline) {
      // The log lies in the folder, so the message is built before the folder is removed.
      auto err = base::errorf("pulseaudio não respondeu em 15 s:\n%s", fileTail(log).c_str());
      stopChild(*pid);
      removeDir();
      return std::unexpected(err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // From here on the caller owns the process and the folder.
  d.pid = *pid;
  d.address = "unix:" + socket;
  return d;
}

}  // namespace

// The first call makes the server and later ones return the same pointer; the lock keeps two
// threads from making one each. The static object is destroyed at a normal process exit, which
// stops a daemon of ours.
base::Result<Server*> Server::shared() {
  static std::mutex mu;
  static std::unique_ptr<Server> server;
  static std::optional<base::Error> failure;
  std::lock_guard lock(mu);
  if (server) return server.get();
  if (failure) return std::unexpected(*failure);
  auto made = make();
  if (!made) {
    // A failure is kept as well: later tests get the same error at once instead of waiting for
    // another start.
    failure = made.error();
    return std::unexpected(*failure);
  }
  server = std::move(*made);
  return server.get();
}

base::Result<std::unique_ptr<Server>> Server::make() {
  std::unique_ptr<Server> s(new Server());
  // An empty PULSE_SERVER counts as not set. For a given server pid_ stays 0 and dir_ empty, so
  // the destructor leaves it running.
  if (const char* given = std::getenv("PULSE_SERVER"); given && *given) {
    s->address_ = given;
    if (auto ok = ensureSinks(); !ok) return std::unexpected(base::wrap("servidor PULSE_SERVER: ", ok.error()));
    return s;
  }

  removeAbandonedFolders();
  auto daemon = startDaemon();
  if (!daemon) return std::unexpected(daemon.error());
  s->dir_ = daemon->dir;
  s->pid_ = daemon->pid;
  // The address also goes into PULSE_SERVER, from where the pactl, pacat and parec children take
  // it.
  s->address_ = daemon->address;
  ::setenv("PULSE_SERVER", s->address_.c_str(), 1);
  return s;
}

// PULSE_SERVER is left as it is, so loadSink, Playback and Recording keep working with the shared
// server while this one is frozen.
base::Result<std::unique_ptr<PrivateServer>> PrivateServer::start() {
  auto daemon = startDaemon();
  if (!daemon) return std::unexpected(daemon.error());
  std::unique_ptr<PrivateServer> s(new PrivateServer());
  s->dir_ = daemon->dir;
  s->pid_ = daemon->pid;
  s->address_ = daemon->address;
  return s;
}

PrivateServer::~PrivateServer() {
  // A stopped process does not act on SIGTERM until it is continued. Without the SIGCONT, a frozen
  // daemon would use up the 5 s of grace and then be killed.
  if (pid_ > 0) {
    ::kill(static_cast<pid_t>(pid_), SIGCONT);
    stopChild(static_cast<pid_t>(pid_));
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// The kernel keeps a stopped process's sockets open, so clients wait for answers instead of seeing
// a closed connection.
bool PrivateServer::freeze() { return ::kill(static_cast<pid_t>(pid_), SIGSTOP) == 0; }
bool PrivateServer::thaw() { return ::kill(static_cast<pid_t>(pid_), SIGCONT) == 0; }

Server::~Server() {
  // The daemon goes before its folder, which holds its socket, log and state.
  if (pid_ > 0) stopChild(static_cast<pid_t>(pid_));
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

base::Result<std::uint32_t> loadSink(std::string_view name, std::string_view description) {
  auto server = Server::shared();
  if (!server) return std::unexpected(server.error());
  const std::string n(name);
  const std::string d(description.empty() ? name : description);
  auto out = run({"pactl", "load-module", "module-null-sink", "sink_name=" + n, "rate=48000", "channels=1",
                  "sink_properties=device.description=" + d});
  if (!out) return std::unexpected(out.error());
  // pactl prints the new module's number and a line end; strtoul stops there, so "23\n" gives 23.
  return static_cast<std::uint32_t>(std::strtoul(out->c_str(), nullptr, 10));
}

base::Status unloadModule(std::uint32_t module) {
  auto out = run({"pactl", "unload-module", std::to_string(module)});
  if (!out) return std::unexpected(out.error());
  return {};
}

// ---- playing ---------------------------------------------------------------

struct Playback::Impl {
  pid_t pid = -1;
  int fd = -1;  // our end of pacat's standard input
  // The writer reads these without a lock, so they must not change while it runs.
  std::vector<int16_t> samples;
  std::jthread writer;

  ~Impl() {
    // The writer is joined first, because it uses fd until it ends; only then is pacat stopped and
    // the descriptor closed.
    if (writer.joinable()) {
      writer.request_stop();
      writer.join();
    }
    if (pid > 0) stopChild(pid);
    if (fd >= 0) ::close(fd);
  }

  // Runs on the writer thread and sends the samples round and round until asked to stop or until
  // pacat is gone.
  void write(std::stop_token stop) {
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    const std::size_t total = samples.size() * sizeof(int16_t);
    std::size_t at = 0;
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLOUT, 0};
      // The limit of 50 ms lets the loop notice a stop request even while pacat takes no data.
      if (::poll(&p, 1, 50) <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP)) return;
      // May take only part of what is offered. MSG_DONTWAIT keeps the thread from blocking here,
      // where it could not see a stop request.
      const ssize_t n = ::send(fd, bytes + at, total - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return;
      }
      // One send never goes past the end, so the position returns exactly to 0: with 96000 bytes
      // in total, 1000 sent from 95000 start the next round. A partial send may end inside a
      // sample, and the next one goes on from that byte.
      at = (at + static_cast<std::size_t>(n)) % total;
    }
  }
};

base::Result<std::unique_ptr<Playback>> Playback::start(std::string_view sink, std::vector<int16_t> samples) {
  // An empty buffer would make write() divide by a total of 0.
  if (samples.empty()) return base::fail("nada para tocar");
  auto server = Server::shared();
  if (!server) return std::unexpected(server.error());
  int fds[2];
  // A socket pair rather than a pipe: send() with MSG_NOSIGNAL cannot raise
  // SIGPIPE in the test process when pacat goes away.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
    return std::unexpected(base::errorf("socketpair: %s", std::strerror(errno)));
  SpawnOptions o;
  o.stdinFd = fds[1];
  // Our copy of the child's end is closed afterwards, so that the writer sees a hang-up when pacat
  // ends.
  auto pid = spawn({"pacat", "--playback", "--device=" + std::string(sink), "--format=s16le", "--rate=48000",
                    "--channels=1", "--raw", "--latency-msec=40", "--client-name=divadir-tests"},
                   o);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = *pid;
  impl->fd = fds[0];
  impl->samples = std::move(samples);
  // The thread holds a plain pointer. Moving the unique_ptr leaves the Impl at its address, and
  // ~Impl joins the thread before the members go.
  Impl* raw = impl.get();
  impl->writer = std::jthread([raw](std::stop_token st) { raw->write(st); });
  return std::unique_ptr<Playback>(new Playback(std::move(impl)));
}

Playback::Playback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Playback::~Playback() { stop(); }

// Destroying the Impl does all the work, so a second stop(), such as the destructor's, finds
// nothing to do.
void Playback::stop() { impl_.reset(); }

// ---- recording -------------------------------------------------------------

struct Recording::Impl {
  pid_t pid = -1;
  int fd = -1;  // our end of parec's standard output
  // Guards samples, which the reader extends while size() may be asking from the test's thread.
  mutable std::mutex mu;
  std::vector<int16_t> samples;
  std::jthread reader;

  ~Impl() { finish(); }

  // Stops parec, then joins the reader, and closes the descriptor only when nobody reads from it
  // any more. Each step clears what it ended, so the destructor may call this again after stop().
  // Sound still in the pipe when the reader sees the request is not collected.
  void finish() {
    if (pid > 0) {
      stopChild(pid);
      pid = -1;
    }
    if (reader.joinable()) {
      reader.request_stop();
      reader.join();
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  void read(std::stop_token stop) {
    // Bytes that do not yet make a whole sample. A read may end in the middle of one: 5 bytes give
    // 2 samples and leave 1 byte for the next round.
    std::vector<uint8_t> pending;
    char buf[8192];
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // End of output: parec has closed its side.
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      pending.insert(pending.end(), buf, buf + n);
      std::lock_guard lock(mu);
      std::size_t i = 0;
      // The low byte comes first: 0x34 0x12 gives 0x1234, and 0xFF 0xFF gives 65535, which the
      // cast turns into -1.
      for (; i + 1 < pending.size(); i += 2)
        samples.push_back(static_cast<int16_t>(pending[i] | (pending[i + 1] << 8)));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
};

base::Result<std::unique_ptr<Recording>> Recording::start(std::string_view sink) {
  auto server = Server::shared();
  if (!server) return std::unexpected(server.error());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(base::errorf("pipe: %s", std::strerror(errno)));
  SpawnOptions o;
  o.stdoutFd = fds[1];
  // A null sink's monitor source carries the sink's name with ".monitor" added.
  auto pid = spawn({"parec", "--device=" + std::string(sink) + ".monitor", "--format=s16le", "--rate=48000",
                    "--channels=1", "--raw", "--latency-msec=20", "--client-name=divadir-tests"},
                   o);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = *pid;
  impl->fd = fds[0];
  Impl* raw = impl.get();
  // As in Playback::start, the Impl stays at its address and joins this thread before it goes.
  impl->reader = std::jthread([raw](std::stop_token st) { raw->read(st); });
  return std::unique_ptr<Recording>(new Recording(std::move(impl)));
}

Recording::Recording(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// ~Impl calls finish(), so a recording that was never stopped still ends its child and thread.
Recording::~Recording() = default;

std::size_t Recording::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->samples.size();
}

std::vector<int16_t> Recording::stop() {
  // After this no thread adds samples, so the vector can be moved out whole. The Impl stays, and
  // size() then gives 0.
  impl_->finish();
  std::lock_guard lock(impl_->mu);
  return std::move(impl_->samples);
}

}  // namespace pulse
