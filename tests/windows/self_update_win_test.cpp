// A real update of the real program under Wine. DIVadir.exe (this build)
// runs from a folder of its own; the local update site, on the HTTPS port
// the program knows, offers a second build of the same program that differs
// only in its build number. The offer is answered "Sim" in the program's own
// message box; from there on the program works alone: it downloads and
// verifies the file, starts it in update mode and closes; update mode waits
// for it, puts the new build in its place and starts it.
//
// The program trusts only the system's certificate authorities. For this
// test the site's authority joins the Wine prefix's trusted roots, and
// leaves them when the test ends: no build of the program trusts it.
#include <windows.h>
#include <tlhelp32.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "support/backup_name.h"
#include "support/program_driver_win.h"
#include "support/test_folder.h"
#include "support/update_site_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;  // against a hang only
constexpr wchar_t kMainClass[] = L"SonvaleDIVadirV6FFmpeg";

fs::path builtProgram() { return fs::path(DIVADIR_BINARY_DIR) / "bin" / "DIVadir.exe"; }
fs::path nextProgram() { return fs::path(DIVADIR_NEXT_PROGRAM); }

using testsupport::writeBytes;
std::string sha256Of(const std::string& bytes) { return testsupport::sha256Hex(bytes); }
std::vector<std::string> namesIn(const fs::path& dir) { return testsupport::fileNames(dir); }

// The site's authority among the prefix's trusted roots while this lives.
// The registry store is the one Wine's certificate chains read (adding
// through the "ROOT" system store keeps the certificate in memory only), and
// it writes the registry when it is closed: it is open only to add and to
// remove.
class TrustedRoot {
 public:
  explicit TrustedRoot(const fs::path& pemFile) {
    const std::string pem = fixture::readFile(pemFile);
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return;
    der_.resize(size);
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der_.data(), &size, nullptr, nullptr))
      return;
    der_.resize(size);
    withStore([&](HCERTSTORE store) {
      added_ = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
    });
  }
  ~TrustedRoot() {
    if (!added_) return;
    withStore([&](HCERTSTORE store) {
      PCCERT_CONTEXT ours = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
      if (!ours) return;
      if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ours, nullptr))
        CertDeleteCertificateFromStore(found);  // frees `found`
      CertFreeCertificateContext(ours);
    });
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  bool added() const { return added_; }

 private:
  template <class Use>
  static void withStore(Use use) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\SystemCertificates\\Root", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return;
    if (HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_REG, 0, 0, 0, key)) {
      use(store);
      CertCloseStore(store, 0);
    }
    RegCloseKey(key);
  }

  std::vector<BYTE> der_;
  bool added_ = false;
};

// Running processes whose image is `image`.
std::vector<DWORD> processesOf(const fs::path& image) {
  std::vector<DWORD> pids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (lstrcmpiW(e.szExeFile, image.filename().c_str()) != 0) continue;
    std::error_code ec;
    const fs::path running = testsupport::processImage(e.th32ProcessID);
    if (!running.empty() && fs::equivalent(running, image, ec)) pids.push_back(e.th32ProcessID);
  }
  CloseHandle(snap);
  return pids;
}


// Closes a program as the caption's close box does and waits for it; one
// that does not close in time is ended so no test leaves it behind.
bool closeAndWait(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  if (!process) return false;
  if (HWND w = testsupport::findWindowOf(pid, kMainClass)) PostMessageW(w, WM_CLOSE, 0, 0);
  const bool closed = WaitForSingleObject(process, 60000) == WAIT_OBJECT_0;
  if (!closed) TerminateProcess(process, 1);
  CloseHandle(process);
  return closed;
}

class SelfUpdate : public fixture::FolderTest<> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    if (HasFatalFailure()) return;
    if (!testsupport::UpdateSiteProcess::available()) GTEST_SKIP() << testsupport::UpdateSiteProcess::unavailableReason();
    if (!testsupport::canShowWindows()) GTEST_SKIP() << "no display for the program's windows";
    ASSERT_TRUE(fs::exists(builtProgram())) << builtProgram();
    ASSERT_TRUE(fs::exists(nextProgram())) << nextProgram();
    installDir_ = dir_ / L"Sonvale DI Vadir";
    appData_ = dir_ / L"appdata";
    temp_ = dir_ / L"temp";
    for (const auto& d : {installDir_, appData_ / L"Sonvale" / L"DIVadir", temp_}) fs::create_directories(d);
    target_ = installDir_ / L"DIVadir.exe";
  }

  void TearDown() override {
    // Whatever ran from the test's folder goes before the folder does.
    for (DWORD pid : processesOf(target_)) closeAndWait(pid);
    FolderTest::TearDown();
  }

  fs::path configFile() const { return appData_ / L"Sonvale" / L"DIVadir" / L"config.ini"; }

  fs::path installDir_, appData_, temp_, target_;
};

TEST_F(SelfUpdate, InstallsTheNextBuildOverItselfAndStartsIt) {
  // The site on the port the program's address implies.
  auto site = testsupport::UpdateSiteProcess::start(443);
  ASSERT_TRUE(site) << site.error().text << " (the update site listens on 443)";
  TrustedRoot trust((*site)->caFile());
  ASSERT_TRUE(trust.added()) << "the site's authority could not join the trusted roots";

  const std::string installed = fixture::readFile(builtProgram());
  const std::string next = fixture::readFile(nextProgram());
  ASSERT_FALSE(installed.empty());
  ASSERT_FALSE(next.empty());
  ASSERT_NE(sha256Of(installed), sha256Of(next));
  writeBytes(target_, installed);

  const std::string releasePath = "/releases/DIVadir-8.4.0-" + std::to_string(DIVADIR_NEXT_BUILD_NUMBER) + ".exe";
  (*site)->write(releasePath.substr(1), next);
  (*site)->write("updates.json", R"({"schema": 1, "windows": {"build": )" + std::to_string(DIVADIR_NEXT_BUILD_NUMBER) +
                                     R"(, "version": "8.4.0", "url": "https://localhost)" + releasePath +
                                     R"(", "sha256": ")" + sha256Of(next) + R"(", "size": )" +
                                     std::to_string(next.size()) + R"(, "notes": "Compilação de teste"}})");

  core::config saved;
  saved.id(core::LinkId::send) = "estudio-a";
  saved.id(core::LinkId::receive1) = "estudio-b";
  saved.LatencyMS = 300;
  core::writeConfigFile(configFile(), saved);

  testsupport::Program program;
  ASSERT_TRUE(program.start(target_, L"", temp_, {{L"LOCALAPPDATA", appData_.native()}})) << GetLastError();

  // The silent check a few seconds after start finds the newer build.
  auto offer = testsupport::waitForMessageBox(program, kLimit);
  ASSERT_TRUE(offer) << "no update offer; the site read: " << testing::PrintToString((*site)->requests())
                     << "; the session log: " << fixture::readFile(configFile().parent_path() / L"divadir.log");
  EXPECT_EQ(offer->captionText(), "Atualização disponível");
  EXPECT_NE(offer->allText().find("Compilação de teste"), std::string::npos) << offer->allText();
  testsupport::answer(*offer, IDYES);

  // Downloaded, verified, handed to update mode: the program closes itself.
  const auto code = program.waitForExit(kLimit);
  ASSERT_TRUE(code) << "the program did not close for the update";
  EXPECT_EQ(*code, 0u);
  const std::string configAfterClose = fixture::readFile(configFile());

  // Update mode puts the new build in place and starts it from there.
  std::vector<DWORD> restarted;
  ASSERT_TRUE(fixture::waitUntil(
      [&] {
        restarted = processesOf(target_);
        return !restarted.empty() && testsupport::findWindowOf(restarted.front(), kMainClass) != nullptr;
      },
      kLimit, 50ms))
      << "the new build did not start from " << testsupport::narrow(target_.native());
  EXPECT_EQ(restarted.size(), 1u);
  EXPECT_NE(restarted.front(), program.pid());

  EXPECT_EQ(sha256Of(fixture::readFile(target_)), sha256Of(next)) << "the installed file is not the new build";
  const auto names = namesIn(installDir_);
  ASSERT_EQ(names.size(), 2u) << "a staging or other file was left: " << testing::PrintToString(names);
  EXPECT_EQ(names[0], "DIVadir.exe");
  EXPECT_TRUE(fixture::isBackupName(names[1], "DIVadir.exe")) << names[1];
  EXPECT_EQ(fixture::readFile(installDir_ / names[1]), installed) << "the backup is not the replaced program";

  // Neither update mode nor the new build's start touched the settings.
  EXPECT_EQ(fixture::readFile(configFile()), configAfterClose);
  const core::config after = core::readConfigFile(configFile());
  EXPECT_EQ(after.id(core::LinkId::send), saved.id(core::LinkId::send));
  EXPECT_EQ(after.id(core::LinkId::receive1), saved.id(core::LinkId::receive1));
  EXPECT_EQ(after.LatencyMS, saved.LatencyMS);

  // The new build makes its own silent check and finds itself up to date:
  // the build still installed would have offered the same release again.
  const DWORD newPID = restarted.front();
  EXPECT_TRUE(fixture::waitUntil(
      [&] {
        const auto r = (*site)->requests();
        return std::count(r.begin(), r.end(), std::string("GET /updates.json")) >= 2;
      },
      kLimit, 50ms))
      << "the new build made no update check";
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(testsupport::findMessageBox([&](DWORD pid) { return pid == newPID; }))
      << "the new build offered the release it is";

  const auto requests = (*site)->requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /updates.json"), requests.end());
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET " + releasePath), requests.end());

  EXPECT_TRUE(closeAndWait(restarted.front())) << "the new build did not close";
}

}  // namespace
