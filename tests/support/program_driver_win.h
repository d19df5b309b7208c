// Driving a Windows program from a test under Wine: start it with its own
// temporary folder, wait for it, and find and answer the message boxes it
// shows (a box left open would hang the program and the test).
//
//   testsupport::Program p;
//   ASSERT_TRUE(p.start(exe, L"--apply-update 1 C:\\x\\DIVadir.exe 00", temp));
//   auto box = testsupport::waitForMessageBox(p, 60s);
//   ... box->caption, box->texts ...;  testsupport::answer(*box, IDOK);
//   auto code = p.waitForExit(60s);
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A started program; killed on destruction if it still runs.
class Program {
 public:
  Program() = default;
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // `args` is the command line after the program's quoted path. With a
  // `temp` folder, TEMP and TMP point there; the `environment` pairs (name,
  // value) are set as well (the rest of the environment is ours).
  bool start(const std::filesystem::path& exe, const std::wstring& args, const std::filesystem::path& temp = {},
             const std::vector<std::pair<std::wstring, std::wstring>>& environment = {});
  DWORD pid() const { return pi_.dwProcessId; }
  HANDLE handle() const { return pi_.hProcess; }
  bool running() const;
  // The exit code, or nothing while it still runs at the end of `limit`.
  std::optional<DWORD> waitForExit(std::chrono::milliseconds limit);

 private:
  PROCESS_INFORMATION pi_{};
};

struct FoundBox {
  HWND box = nullptr;
  DWORD pid = 0;
  std::wstring caption;
  std::vector<std::wstring> texts;  // the static controls' texts
  std::string allText() const;       // texts as UTF-8, one per line
  std::string captionText() const;   // caption as UTF-8
};

// A visible message box (dialog class #32770) whose process passes `which`.
std::optional<FoundBox> findMessageBox(const std::function<bool(DWORD pid)>& which);
// The box of that program, waiting up to `limit` (and not past its end).
std::optional<FoundBox> waitForMessageBox(const Program& program, std::chrono::milliseconds limit);
// Presses a button of the box (IDOK, IDYES, ...) as a user would.
void answer(const FoundBox& box, int buttonId);

// The image file of a running process, or empty.
std::filesystem::path processImage(DWORD pid);

std::string narrow(const std::wstring& w);

// Files of an installed program, as the update tests compare them: the
// SHA-256 of some bytes in lower-case hex, a file written whole, and the
// names in a folder, sorted.
std::string sha256Hex(const std::string& bytes);
void writeBytes(const std::filesystem::path& file, const std::string& bytes);
std::vector<std::string> fileNames(const std::filesystem::path& dir);

// Whether windows can be shown at all (Wine without an X display cannot).
bool canShowWindows();

// The top-level windows of process `pid` with window class `cls`, shown or
// not, and the first visible one (or null).
std::vector<HWND> windowsOf(DWORD pid, const wchar_t* cls);
HWND findWindowOf(DWORD pid, const wchar_t* cls);

// The class of DIVadir.exe's main window.
inline constexpr const wchar_t* kMainWindowClass = L"SonvaleDIVadirV6FFmpeg";

}  // namespace testsupport
