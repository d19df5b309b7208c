// test_folder.h's program ending on Windows: an executable that is running
// cannot be deleted, so a program a test started from its folder (update
// mode starts the installed program and lets it go) would keep the folder in
// the temporary directory after the test. Such programs get a while to end
// by themselves and are ended after it.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <string>
#include <vector>

#include "support/test_folder.h"

namespace fixture {
namespace {

std::wstring folded(std::wstring s) {
  std::replace(s.begin(), s.end(), L'/', L'\\');
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

struct Started {
  DWORD pid;
  HANDLE process;
};

// The processes whose program file lies in `dir` or below it.
std::vector<Started> programsIn(const std::filesystem::path& dir) {
  std::vector<Started> found;
  std::wstring prefix = folded(dir.lexically_normal().wstring());
  if (!prefix.empty() && prefix.back() != L'\\') prefix += L'\\';
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) continue;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                           entry.th32ProcessID);
    if (!h) continue;
    wchar_t image[MAX_PATH * 4];
    DWORD size = static_cast<DWORD>(std::size(image));
    if (QueryFullProcessImageNameW(h, 0, image, &size) &&
        folded(std::wstring(image, size)).starts_with(prefix)) {
      found.push_back({entry.th32ProcessID, h});
    } else {
      CloseHandle(h);
    }
  }
  CloseHandle(snap);
  return found;
}

}  // namespace

void endProgramsStartedFrom(const std::filesystem::path& dir) {
  using namespace std::chrono;
  const auto graceEnds = steady_clock::now() + 30s;
  for (const auto& p : programsIn(dir)) {
    const auto left = duration_cast<milliseconds>(graceEnds - steady_clock::now()).count();
    if (WaitForSingleObject(p.process, static_cast<DWORD>(std::max<long long>(left, 0))) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "a program started from " << dir.string() << " (process " << p.pid
                    << ") was still running 30 s after its test; ended now";
      TerminateProcess(p.process, 1);
      WaitForSingleObject(p.process, 10000);
    }
    CloseHandle(p.process);
  }
}

}  // namespace fixture
