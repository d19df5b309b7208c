// process.h on Windows.
#include <windows.h>
#include <shellapi.h>

#include "base/text.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/win_error.h"

namespace platform {

using base::narrow;
using base::wide;

std::uint32_t currentProcessId() { return GetCurrentProcessId(); }

// Grows the buffer until the path fits, since the call cuts a long path instead of telling its
// length. From MAX_PATH (260) the sizes run 520, 1040 and so on to 33280, the first one past the
// 32768 at which the loop gives up.
base::Result<std::filesystem::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0)
      return base::fail("não foi possível achar o executável do programa: " + windowsErrorText(GetLastError()));
    // A result equal to the buffer's size means the path was cut; a whole path leaves room for the
    // terminator, which n does not count.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return base::fail("não foi possível achar o executável do programa: caminho longo demais");
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> processArguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!list) return args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(list[i]));
  // One block holds both the pointer array and its strings, so a single free, after the copies are
  // made, releases everything.
  LocalFree(list);
  return args;
}

base::Status startDetached(const DetachedSpec& spec) {
  // CreateProcessW may write into the command line, so it needs a mutable buffer.
  std::wstring commandLine = wide(windowsCommandLine(narrow(spec.program.native()), spec.args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (spec.hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  PROCESS_INFORMATION pi{};
  // With a null directory the child starts in the caller's current one.
  const wchar_t* cwd = spec.workingDirectory.empty() ? nullptr : spec.workingDirectory.c_str();
  if (!CreateProcessW(spec.program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, cwd, &si,
                      &pi)) {
    return base::fail("falha ao iniciar o processo " + narrow(spec.program.native()) + ": " +
                      windowsErrorText(GetLastError()));
  }
  // Nobody waits for it: the handles go at once.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

ProcessWait waitForProcessEnd(std::uint32_t pid, std::chrono::milliseconds limit) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // OpenProcess gives ERROR_INVALID_PARAMETER for a pid that no process has; other refusals, such
  // as denied access, do not tell whether it is running.
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER ? ProcessWait::noSuchProcess : ProcessWait::failed;
  // INFINITE is 0xFFFFFFFF: longer limits are held to one less, so that the wait still ends.
  const DWORD ms = limit.count() >= static_cast<std::int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(limit.count());
  const DWORD r = WaitForSingleObject(h, ms);
  CloseHandle(h);
  if (r == WAIT_OBJECT_0) return ProcessWait::ended;
  if (r == WAIT_TIMEOUT) return ProcessWait::stillRunning;
  return ProcessWait::failed;
}

void returnLargeBlocksToSystem() {}

}  // namespace platform
