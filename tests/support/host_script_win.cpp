/*
 * Launches a host shell script from a Windows process under Wine and follows it through files in a
 * shared folder. start() creates the folder, writes run.sh into it and spawns the host's sh,
 * keeping no process handle afterwards. From then on the two sides talk only by file names:
 * waitForFile() polls for what the script creates, and requestStop() leaves a file the script may
 * look for. The destructor uses both before it deletes the folder.
 */
#include <windows.h>

#include <fstream>
#include <thread>

#include "support/host_script.h"

namespace testsupport {

namespace {

// Widens byte by byte, so the text must be ASCII; a multi-byte UTF-8 character would come out as
// several wrong ones.
std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

bool HostScript::available() {
  // ntdll is loaded in every Windows process, and only Wine's exports wine_get_version.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::filesystem::path hostPath(const std::string& unixPath) {
  std::wstring p = L"Z:" + wide(unixPath);
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  return std::filesystem::path(p);
}

std::string hostLinuxBin() {
#ifdef DIVADIR_HOST_LINUX_BIN
  return DIVADIR_HOST_LINUX_BIN;
#else
  return {};
#endif
}

base::Result<std::unique_ptr<HostScript>> HostScript::start(const std::string& body) {
  if (!available()) return base::fail("programas do hospedeiro só sob o Wine");
  static int serial = 0;
  std::unique_ptr<HostScript> s(new HostScript);
  s->hostDir_ = "/tmp/divadir-host-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) +
                "-" + std::to_string(++serial);
  s->dir_ = hostPath(s->hostDir_);
  std::error_code ec;
  std::filesystem::create_directories(s->dir_, ec);
  if (ec) return base::fail("pasta do script: " + ec.message());
  {
    std::ofstream out(s->dir_ / L"run.sh", std::ios::binary);
    // The body runs in a subshell, so an `exec` or `exit` in it ends only the parentheses and
    // `touch ended` still runs. Binary mode keeps the line ends as \n, since sh would take a \r as
    // part of a command.
    out << "cd " << s->hostDir_ << "\n(\n" << body << "\n) >script.log 2>&1\ntouch ended\n";
  }
  // Standard handles of its own: inheriting the runner's output pipe would
  // keep whoever reads it waiting for as long as the script lives.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  // sh itself is named by its Wine path because Wine opens it, but run.sh by its host path because
  // sh opens that. CreateProcessW may write into the command line, hence the mutable buffer.
  std::wstring cmd = L"Z:\\bin\\sh " + wide(s->hostDir_) + L"/run.sh";
  const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) return base::fail("sh do hospedeiro não iniciou");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return s;
}

HostScript::~HostScript() {
  requestStop();
  waitEnded(std::chrono::seconds(10));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path HostScript::file(const std::string& name) const { return dir_ / wide(name); }

bool HostScript::waitForFile(const std::string& name, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  // The file is looked for before the clock, so a limit of zero still finds one that is already
  // there. An error from exists() counts as "not yet".
  while (!std::filesystem::exists(file(name), ec)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    Sleep(20);
  }
  return true;
}

void HostScript::requestStop() const { std::ofstream(file("stop")) << "stop\n"; }

}  // namespace testsupport
