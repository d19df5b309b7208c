/*
 * Starts a Windows program, finds windows by owning process and class name, and answers dialogs
 * with posted messages. A Program holds the process handles from a successful start until its
 * destruction, and waitForMessageBox watches both its process id and its handle. The window
 * searches pass a local struct through the callback's LPARAM, which works because the enumeration
 * ends before the function returns.
 */
#include "support/program_driver_win.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/sha256.h"
#include "support/console_child.h"

namespace testsupport {

Program::~Program() {
  if (pi_.hProcess) {
    // A wait of 0 only asks whether the process still runs. TerminateProcess returns before the
    // process is gone, hence the second wait, of at most 10 s.
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(pi_.hProcess, 99);
      WaitForSingleObject(pi_.hProcess, 10000);
    }
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
}

bool Program::start(const std::filesystem::path& exe, const std::wstring& args, const std::filesystem::path& temp,
                    const std::vector<std::pair<std::wstring, std::wstring>>& environment) {
  // The quotes keep a path with spaces in one piece: C:\a b\x.exe with --v becomes "C:\a b\x.exe"
  // --v. The string is not const because CreateProcessW may write into the command line.
  std::wstring cmd = L"\"" + exe.native() + L"\"" + (args.empty() ? L"" : L" " + args);
  std::vector<std::pair<std::wstring, std::wstring>> set = environment;
  if (!temp.empty()) {
    set.emplace_back(L"TEMP", temp.native());
    set.emplace_back(L"TMP", temp.native());
  }
  std::wstring env;
  // With nothing to set, env stays empty and the child gets a null block, which means it inherits
  // our environment unchanged.
  if (!set.empty()) env = environmentWith(set);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  return CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        env.empty() ? nullptr : env.data(), nullptr, &si, &pi_) != 0;
}

bool Program::running() const { return pi_.hProcess && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }

std::optional<DWORD> Program::waitForExit(std::chrono::milliseconds limit) {
  // A wait that fails gives nothing as well, just like one that times out. The handle must come
  // from a successful start().
  if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(pi_.hProcess, &code);
  return code;
}

std::string narrow(const std::wstring& w) {
  // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered here.
  if (w.empty()) return {};
  // The first call only measures. With an explicit length no terminator is counted: L"é" is one
  // unit and gives n = 2.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string FoundBox::allText() const {
  std::string all;
  for (const auto& t : texts) all += narrow(t) + "\n";
  return all;
}

std::string FoundBox::captionText() const { return narrow(caption); }

std::optional<FoundBox> findMessageBox(const std::function<bool(DWORD pid)>& which) {
  struct Search {
    const std::function<bool(DWORD)>* which;
    FoundBox found;
  } search{&which, {}};
  // The callback returns FALSE at the first match, which makes EnumWindows itself return FALSE
  // too; the outcome is therefore read from found.box.
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t cls[64] = {};
        GetClassNameW(w, cls, 64);
        // Only once shown: while it is being built its texts are not set yet.
        if (wcscmp(cls, L"#32770") != 0 || !IsWindowVisible(w) || !(*s->which)(owner)) return TRUE;
        s->found.box = w;
        s->found.pid = owner;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (!search.found.box) return std::nullopt;
  FoundBox& found = search.found;
  wchar_t buf[1024] = {};
  GetWindowTextW(found.box, buf, 1024);
  found.caption = buf;
  EnumChildWindows(
      found.box,
      [](HWND w, LPARAM lp) -> BOOL {
        wchar_t cls[64] = {};
        GetClassNameW(w, cls, 64);
        // Window class names ignore case, so this matches "Static" and "STATIC" alike.
        if (_wcsicmp(cls, L"Static") != 0) return TRUE;
        // One extra place for the terminator, which GetWindowTextW writes but does not count: a
        // text of 6 characters needs 7 and is cut back to 6.
        std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(w, text.data(), static_cast<int>(text.size()))));
        if (!text.empty()) reinterpret_cast<FoundBox*>(lp)->texts.push_back(text);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

std::optional<FoundBox> waitForMessageBox(const Program& program, std::chrono::milliseconds limit) {
  const DWORD pid = program.pid();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looking comes before the deadline check, so even a limit of 0 searches once.
    if (auto box = findMessageBox([pid](DWORD p) { return p == pid; })) return box;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // This wait is both the 50 ms pause between searches and the check that the program is still
    // there to show a box.
    if (WaitForSingleObject(program.handle(), 50) != WAIT_TIMEOUT) return std::nullopt;
  }
}

// Posted, not sent: the call returns without waiting for the box to act on it.
void answer(const FoundBox& box, int buttonId) { PostMessageW(box.box, WM_COMMAND, buttonId, 0); }

std::filesystem::path processImage(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return {};
  std::wstring buf(32768, L'\0');
  // In: the buffer's capacity. Out: the length of the path without its terminator.
  DWORD n = static_cast<DWORD>(buf.size());
  const BOOL ok = QueryFullProcessImageNameW(h, 0, buf.data(), &n);
  CloseHandle(h);
  if (!ok) return {};
  buf.resize(n);
  return buf;
}

std::vector<HWND> windowsOf(DWORD pid, const wchar_t* cls) {
  struct Search {
    DWORD pid;
    const wchar_t* cls;
    std::vector<HWND> found;
  } s{pid, cls, {}};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t c[128] = {};
        GetClassNameW(w, c, 128);
        if (owner == s->pid && wcscmp(c, s->cls) == 0) s->found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

HWND findWindowOf(DWORD pid, const wchar_t* cls) {
  for (HWND w : windowsOf(pid, cls))
    if (IsWindowVisible(w)) return w;
  return nullptr;
}

bool canShowWindows() {
  // STATIC is a predefined class, so nothing has to be registered. The window is created without
  // WS_VISIBLE and never appears.
  HWND w = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (!w) return false;
  DestroyWindow(w);
  return true;
}

std::string sha256Hex(const std::string& bytes) {
  platform::Sha256 hash;
  hash.update(bytes);
  return platform::hexLower(*hash.finish());
}

void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
  // Binary mode keeps "\n" from becoming "\r\n", so the file's hash matches that of the bytes.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> fileNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(narrow(e.path().filename().native()));
  // A directory iterator promises no order; sorting makes two listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
