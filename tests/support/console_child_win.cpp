/*
 * Starts a console program with its output and error text on pipes and lets a test follow it while
 * it runs. start() hands each pipe's read end to a thread that owns and closes it; both threads
 * append under mu_, and the query methods copy out under the same lock. The output reader's last
 * act is to set outEnded_, which ends the waits in waitForLine() and waitForExit(). Destruction
 * kills the child first, since that closes its pipe ends and lets the reader threads finish and be
 * joined.
 */
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cwctype>

#include "base/text.h"
#include "platform/child_process.h"
#include "platform/win_error.h"
#include "support/console_child.h"
#include "support/test_folder.h"

namespace testsupport {

namespace {

bool sameName(const std::wstring& entry, const std::wstring& name) {
  // The "=" right after the name is what stops PATH from matching PATHEXT=...: entry[4] is E
  // there.
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
  }
  return true;
}

std::wstring wideOf(const std::string& utf8) {
  const auto u16 = base::utf16(utf8);
  return std::wstring(u16.begin(), u16.end());
}

// The runner attaches to a child's console only to send it Ctrl-C, and gets
// that Ctrl-C too: it swallows it. A handler, not the "ignore" flag, which
// every child started later would inherit.
BOOL WINAPI swallowCtrlC(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }

std::mutex consoleMu;  // one process-wide console attachment at a time

}  // namespace

std::filesystem::path programFolder() {
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return std::filesystem::path(buf).parent_path();
}

std::wstring environmentWith(const std::vector<std::pair<std::wstring, std::wstring>>& changes) {
  std::vector<std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of zero-terminated strings closed by an empty one; each step skips a
    // string and its zero.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring v(p);
      const bool replaced =
          std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return sameName(v, c.first); });
      // An inherited Path= is dropped when `changes` holds PATH, so the child does not get the
      // variable twice.
      if (!replaced) vars.push_back(v);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) vars.push_back(name + L"=" + value);
  std::sort(vars.begin(), vars.end(),
            [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
  std::wstring out;
  for (const auto& v : vars) {
    out += v;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

base::Result<std::unique_ptr<ConsoleChild>> ConsoleChild::start(const ConsoleChildSpec& spec) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0))
    return base::fail("pipe: " + platform::windowsErrorText(GetLastError()));
  // Both pipe ends were made inheritable; the read ends must stay with the runner alone.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                           nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  std::wstring cmd = wideOf(platform::windowsCommandLine(
      std::string(reinterpret_cast<const char*>(spec.program.u8string().c_str())), spec.args));
  std::wstring env = environmentWith(spec.env);
  PROCESS_INFORMATION pi{};
  // A console of its own: Ctrl-C goes to that console (see interrupt()).
  const BOOL ok = CreateProcessW(spec.program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                 CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT,
                                 env.data(), spec.workDir.empty() ? nullptr : spec.workDir.c_str(), &si, &pi);
  // Read before the CloseHandle calls below, which may overwrite it.
  const DWORD err = GetLastError();
  // The child has its own copies now. While the runner kept a write end open, ReadFile would never
  // report the end of the pipe.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    return base::fail(spec.program.string() + ": " + platform::windowsErrorText(err));
  }
  CloseHandle(pi.hThread);
  std::unique_ptr<ConsoleChild> c(new ConsoleChild);
  c->process_ = pi.hProcess;
  c->pid_ = pi.dwProcessId;
  ConsoleChild* self = c.get();
  // The threads keep a plain pointer to the object. It stays valid because the object lives on the
  // heap and its destructor joins them.
  c->outReader_ = std::jthread([self, outRead] { self->readLines(outRead); });
  c->errReader_ = std::jthread([self, errRead] { self->readErrors(errRead); });
  return c;
}

void ConsoleChild::readLines(void* pipe) {
  std::string pending;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    pending.append(buf, n);
    std::size_t start = 0;
    // A read may end in mid-line. From "ab\r\ncd" the loop takes "ab" and sets start to 4, and
    // "cd" waits in `pending` for the next read.
    for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n', start)) {
      std::string line = pending.substr(start, lf - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start = lf + 1;
      std::lock_guard lock(mu_);
      lines_.push_back({std::chrono::steady_clock::now(), std::move(line)});
    }
    pending.erase(0, start);
  }
  CloseHandle(pipe);
  std::lock_guard lock(mu_);
  // Text after the last line end still counts as a line, and goes in under the same lock as
  // outEnded_ so a waiter sees both together.
  if (!pending.empty()) lines_.push_back({std::chrono::steady_clock::now(), pending});
  outEnded_ = true;
}

void ConsoleChild::readErrors(void* pipe) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    std::lock_guard lock(mu_);
    errors_.append(buf, n);
  }
  CloseHandle(pipe);
}

ConsoleChild::~ConsoleChild() {
  kill();
  // The assignment joins the running thread, so no reader touches the members after these two
  // lines.
  outReader_ = {};
  errReader_ = {};
  if (process_) CloseHandle(process_);
}

std::vector<ConsoleLine> ConsoleChild::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string ConsoleChild::output() const {
  std::string out;
  for (const auto& l : lines()) out += l.text + "\n";
  return out;
}

std::string ConsoleChild::errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

std::optional<std::string> ConsoleChild::waitForLine(std::string_view text, std::chrono::milliseconds timeout,
                                                     std::size_t from) const {
  std::optional<std::string> found;
  fixture::waitUntil(
      [&] {
        std::lock_guard lock(mu_);
        for (std::size_t i = from; i < lines_.size(); ++i) {
          if (lines_[i].text.find(text) != std::string::npos) {
            found = lines_[i].text;
            return true;
          }
        }
        // No more lines can come once this is set, so the wait ends early with nothing found.
        return outEnded_;
      },
      timeout, std::chrono::milliseconds(10));
  return found;
}

base::Status ConsoleChild::interrupt() {
  static const bool handlerSet = SetConsoleCtrlHandler(swallowCtrlC, TRUE) != 0;
  (void)handlerSet;
  std::lock_guard lock(consoleMu);
  // A process can be attached to one console at a time, so the runner leaves its own before it
  // joins the child's.
  FreeConsole();
  if (!AttachConsole(pid_)) return base::fail("AttachConsole: " + platform::windowsErrorText(GetLastError()));
  // Group 0 means every process on the attached console, the runner included; hence the handler.
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  const DWORD err = GetLastError();
  FreeConsole();
  if (!sent) return base::fail("Ctrl-C: " + platform::windowsErrorText(err));
  return {};
}

std::optional<unsigned long> ConsoleChild::waitForExit(std::chrono::milliseconds timeout) {
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  // Its output is complete once the readers have seen the pipes end.
  fixture::waitUntil(
      [&] {
        std::lock_guard lock(mu_);
        return outEnded_;
      },
      std::chrono::seconds(10));
  return code;
}

void ConsoleChild::kill() {
  // Only a child that still runs is ended, so a repeated call does nothing and a normal exit code
  // is kept.
  if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 10000);
  }
}

}  // namespace testsupport
