#include <windows.h>

#include <chrono>
#include <thread>

#include "support/unwritable_folder.h"

namespace testsupport {

namespace {

// Wine's own export: the host path of a Windows path (malloc'd by the
// process heap). Absent on Windows proper.
using UnixNameFn = char*(__cdecl*)(const wchar_t*);

std::string hostPath(const std::filesystem::path& dir) {
  auto fn = reinterpret_cast<UnixNameFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return {};
  char* name = fn(dir.c_str());
  if (!name) return {};
  std::string out = name;
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

bool runChattr(const std::string& flag, const std::string& unixDir) {
  std::wstring cmd = L"Z:\\usr\\bin\\chattr " + std::wstring(flag.begin(), flag.end()) + L" \"" +
                     std::wstring(unixDir.begin(), unixDir.end()) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return false;
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace

UnwritableFolder::UnwritableFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
  const std::string unixDir = hostPath(dir_);
  if (unixDir.empty()) {
    why_ = "needs the host's chattr, reachable only under Wine";
    return;
  }
  // The flag is set by a host program whose end the handle may not show, so
  // its effect is polled for; a probe caught between its creation and its
  // removal stays behind, and is removed with the flag lifted again.
  for (int round = 0; round < 3; ++round) {
    if (!runChattr("+i", unixDir)) {
      why_ = "the host's chattr did not start";
      return;
    }
    immutable_ = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(active_ = probeRefused()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!active_) {
      why_ = "chattr +i did not take (not root, or a file system without the flag)";
      restore();
      return;
    }
    if (strayProbe_.empty()) return;
    active_ = false;
    restore();
    std::error_code ec;
    std::filesystem::remove(strayProbe_, ec);
    strayProbe_.clear();
  }
  why_ = "chattr +i kept catching a probe file half-way";
}

void UnwritableFolder::restore() {
  if (!immutable_) return;
  immutable_ = false;
  const std::string unixDir = hostPath(dir_);
  runChattr("-i", unixDir);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (probeRefused() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

UnwritableFolder::~UnwritableFolder() { restore(); }

}  // namespace testsupport
