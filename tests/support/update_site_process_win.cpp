// UpdateSiteProcess under Wine: the Linux build's divadir-update-site,
// started through Wine in a folder under the host's /tmp, which Wine shows
// as Z:\tmp. The site stops when its stop file appears.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/update_site_process.h"

namespace testsupport {

namespace {

std::string hostProgram() {
#ifdef DIVADIR_HOST_UPDATE_SITE
  return DIVADIR_HOST_UPDATE_SITE;
#else
  return {};
#endif
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::filesystem::path hostPath(const std::string& unixPath) {
  std::wstring p = L"Z:" + wide(unixPath);
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  return std::filesystem::path(p);
}

}  // namespace

bool UpdateSiteProcess::available() {
  if (!underWine() || hostProgram().empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(hostPath(hostProgram()), ec);
}

std::string UpdateSiteProcess::unavailableReason() {
  return underWine() ? "the Linux build of divadir-update-site is missing (" + hostProgram() + ")"
                     : "needs the Linux divadir-update-site, reachable only under Wine";
}

base::Result<std::unique_ptr<UpdateSiteProcess>> UpdateSiteProcess::start(std::uint16_t port) {
  if (!available()) return base::fail(unavailableReason());
  std::unique_ptr<UpdateSiteProcess> site(new UpdateSiteProcess);
  const std::string unixDir = "/tmp/divadir-update-site-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(GetTickCount64());
  site->dir_ = hostPath(unixDir);
  site->root_ = site->dir_ / L"site";
  std::error_code ec;
  std::filesystem::create_directories(site->root_ / L"releases", ec);
  if (ec) return base::fail("pasta do site: " + ec.message());
  site->setRules("{}");

  // Wine hands a host program its arguments as they are; the paths are the
  // host's own.
  std::wstring cmd = L"\"" + hostPath(hostProgram()).native() + L"\" --root " + wide(unixDir) +
                     L"/site --port " + std::to_wstring(port) + L" --name localhost --ca-out " + wide(unixDir) + L"/ca.pem --rules " +
                     wide(unixDir) + L"/rules.json --ready-file " + wide(unixDir) + L"/ready --stop-file " +
                     wide(unixDir) + L"/stop --log " + wide(unixDir) + L"/requests.log --for 900";
  // Standard handles of its own: inheriting the runner's output pipe would
  // keep whoever reads it waiting for as long as the site lives.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  const DWORD startError = GetLastError();
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) return base::fail("divadir-update-site não iniciou: " + std::to_string(startError));
  CloseHandle(pi.hThread);
  site->process_ = reinterpret_cast<std::intptr_t>(pi.hProcess);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::ifstream ready(site->dir_ / L"ready");
    unsigned listening = 0;
    if (ready >> listening && listening != 0) {
      site->port_ = static_cast<std::uint16_t>(listening);
      return site;
    }
    if (std::chrono::steady_clock::now() > until) return base::fail("divadir-update-site não ficou pronto");
    Sleep(10);
  }
}

UpdateSiteProcess::~UpdateSiteProcess() {
  if (process_) {
    // Wine's handle of a host program does not tell when it ends; the site
    // says so itself by removing its ready file.
    std::ofstream(dir_ / L"stop") << "stop\n";
    std::error_code ec;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::exists(dir_ / L"ready", ec) && std::chrono::steady_clock::now() < until) Sleep(20);
    CloseHandle(reinterpret_cast<HANDLE>(process_));
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace testsupport
