/*
 * Runs Linux programs from Wine without a process handle: everything passes through files in one
 * folder per program. start() writes and launches run.sh, which leaves the PID in pid, the output
 * in out.txt and err.txt and, at the end, the exit status in rc. Whether rc can be read is the
 * sole sign that a program has ended; exitCode(), the waits, stop() and the destructor all rest on
 * it. Signals go the same way, as small scripts that run `kill` on the host.
 */
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/host_process.h"
#include "support/test_folder.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// One argument for the host shell, whatever it holds.
std::string shellQuoted(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      // A single-quoted shell string cannot hold a quote, so it closes, adds an escaped one and
      // opens again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::optional<int> readNumber(const std::filesystem::path& p) {
  const std::string s = fixture::readFile(p);
  // Empty text means there is no number yet, which must not read as status 0.
  if (s.empty()) return std::nullopt;
  return std::atoi(s.c_str());
}

}  // namespace

bool HostProcess::available() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::filesystem::path fromHostPath(std::string_view hostPath) {
  std::wstring w = L"Z:";
  for (const char c : hostPath) w.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return std::filesystem::path(w);
}

base::Result<std::string> toHostPath(const std::filesystem::path& path) {
  // Wine's own kernel32 export; the name it returns is on the process heap.
  using UnixFileName = char*(__cdecl)(const wchar_t*);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const FARPROC found = kernel32 ? GetProcAddress(kernel32, "wine_get_unix_file_name") : nullptr;
  if (!found) return base::fail("caminhos do hospedeiro só sob o Wine");
  auto* unixFileName = reinterpret_cast<UnixFileName*>(reinterpret_cast<void (*)()>(found));
  char* name = unixFileName(path.c_str());
  if (!name) return base::fail("o Wine não deu o caminho do hospedeiro de um arquivo do teste");
  std::string hostPath(name);
  HeapFree(GetProcessHeap(), 0, name);
  return hostPath;
}

base::Status HostProcess::runScript(const std::string& fileName, const std::string& body) const {
  std::ofstream(dir_ / fileName, std::ios::binary) << body;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"Z:\\bin\\sh " + wide(hostDir_ + "/" + fileName);
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return base::fail("sh do hospedeiro não iniciou");
  // Wine gives no handles for a host program; close whatever came back.
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  return {};
}

base::Result<std::unique_ptr<HostProcess>> HostProcess::start(const std::vector<std::string>& argv, std::string name,
                                                             std::chrono::seconds limit) {
  if (!available()) return base::fail("programas do hospedeiro só sob o Wine");
  if (argv.empty()) return base::fail("nenhum programa");
  // Two programs started in the same clock tick would share a folder name without this number.
  static std::atomic<int> counter{0};
  std::unique_ptr<HostProcess> p(new HostProcess);
  p->name_ = std::move(name);
  p->hostDir_ = "/tmp/sonvale-host-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount64()) + "-" + std::to_string(counter++);
  p->dir_ = fromHostPath(p->hostDir_);
  std::error_code ec;
  std::filesystem::create_directories(p->dir_, ec);
  if (ec) return base::fail("pasta do programa do hospedeiro: " + ec.message());

  std::ostringstream script;
  // $! is the PID of `timeout`, not of the program under it. Both number files are written under a
  // temporary name and then renamed, so a reader finds a whole number or no file. `wait` gives the
  // status that goes into rc.
  script << "cd " << shellQuoted(p->hostDir_) << " || exit 1\n"
         << "timeout -k 5 " << limit.count();
  for (const auto& a : argv) script << ' ' << shellQuoted(a);
  script << " >out.txt 2>err.txt </dev/null &\n"
         << "child=$!\n"
         << "echo $child >pid.tmp && mv pid.tmp pid\n"
         << "wait $child\n"
         << "echo $? >rc.tmp && mv rc.tmp rc\n";
  if (auto r = p->runScript("run.sh", script.str()); !r) return std::unexpected(r.error());

  const bool started = fixture::waitUntil([&] { return std::filesystem::exists(p->dir_ / "pid"); }, 30s, 10ms);
  if (!started) return base::fail(p->name_ + " não iniciou no hospedeiro");
  // The file has its content from the moment it exists, so there is a number to take.
  p->pid_ = *readNumber(p->dir_ / "pid");
  return p;
}

HostProcess::~HostProcess() {
  if (!exitCode()) stop();
  std::error_code ec;
  // This form reports a failure in `ec` instead of throwing from the destructor; a failed removal
  // is ignored.
  std::filesystem::remove_all(dir_, ec);
}

std::string HostProcess::output() const { return fixture::readFile(dir_ / "out.txt"); }
std::string HostProcess::errors() const { return fixture::readFile(dir_ / "err.txt"); }

bool HostProcess::waitForError(std::string_view text, std::chrono::milliseconds timeout) const {
  // The wait also ends when the program does. The text is looked for once more afterwards, since
  // an end without it is a failure and last words before the end still count.
  return fixture::waitUntil(
             [&] { return errors().find(text) != std::string::npos || exitCode().has_value(); }, timeout, 20ms) &&
         errors().find(text) != std::string::npos;
}

std::optional<int> HostProcess::exitCode() const { return readNumber(dir_ / "rc"); }

std::optional<int> HostProcess::waitForExit(std::chrono::milliseconds timeout) const {
  fixture::waitUntil([&] { return exitCode().has_value(); }, timeout, 20ms);
  return exitCode();
}

std::optional<int> HostProcess::stop(std::chrono::milliseconds grace) {
  // After the end the PID may belong to another process, so no signal is sent.
  if (auto code = exitCode()) return code;
  // `timeout` passes the signal on to the program.
  (void)runScript("stop.sh", "kill -TERM " + std::to_string(pid_) + " 2>/dev/null\n");
  if (auto code = waitForExit(grace)) return code;
  (void)runScript("kill.sh", "kill -KILL " + std::to_string(pid_) + " 2>/dev/null\n");
  return waitForExit(10s);
}

base::Result<HostRun> runOnHost(const std::vector<std::string>& argv, std::string name,
                                std::chrono::seconds timeout) {
  // The host's own limit is 5 s longer, 65 s for a time-out of 60 s, so the runner's wait runs out
  // first.
  auto p = HostProcess::start(argv, name, timeout + 5s);
  if (!p) return std::unexpected(p.error());
  const auto code = (*p)->waitForExit(timeout);
  if (!code) return base::fail(name + " não terminou no hospedeiro: " + (*p)->errors());
  // Both files are read before `p` goes out of scope and removes the folder.
  return HostRun{*code, (*p)->output(), (*p)->errors()};
}

base::Result<std::unique_ptr<HostProcess>> startRelayOnHost(const std::string& relayPath, const std::string& address,
                                                            const std::vector<std::string>& extraArgs) {
  std::vector<std::string> argv = {relayPath, "--listen", address};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  auto relay = HostProcess::start(argv, "relay");
  if (!relay) return std::unexpected(relay.error());
  // On failure `relay` is destroyed on return, which stops the program; the message has its error
  // text by then.
  if (!(*relay)->waitForError("listening on", std::chrono::seconds(30)))
    return base::fail("the relay is not listening on " + address + ": " + (*relay)->errors());
  return std::move(*relay);
}

}  // namespace testsupport
