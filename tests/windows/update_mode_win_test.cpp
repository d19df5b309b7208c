// Update mode of the real DIVadir.exe under Wine: a copy of the program,
// made different by bytes appended to it (Windows ignores them), replaces
// an installed copy. The test answers every message box the program shows.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_driver_win.h"
#include "support/backup_name.h"
#include "support/test_folder.h"
#include "support/unwritable_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;  // against a hang only

fs::path builtProgram() { return fs::path(DIVADIR_BINARY_DIR) / "bin" / "DIVadir.exe"; }

using testsupport::writeBytes;
std::string sha256Of(const std::string& bytes) { return testsupport::sha256Hex(bytes); }
std::vector<std::string> namesIn(const fs::path& dir) { return testsupport::fileNames(dir); }

class UpdateModeExe : public fixture::FolderTest<> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    ASSERT_TRUE(fs::exists(builtProgram())) << builtProgram();
    installDir_ = dir_ / L"Sonvale DI Vadir";
    updatesDir_ = dir_ / L"updates";
    temp_ = dir_ / L"temp";
    for (const auto& d : {installDir_, updatesDir_, temp_}) fs::create_directories(d);
    oldProgram_ = fixture::readFile(builtProgram());
    ASSERT_FALSE(oldProgram_.empty());
    newProgram_ = oldProgram_ + std::string("\0compilação 3", 14);
    target_ = installDir_ / L"DIVadir.exe";
    source_ = updatesDir_ / L"sonvale-4242.exe";
    writeBytes(target_, oldProgram_);
    writeBytes(source_, newProgram_);
  }

  // Starts the downloaded copy in update mode with these arguments.
  void runSource(testsupport::Program& p, const std::wstring& args) {
    ASSERT_TRUE(p.start(source_, args, temp_)) << GetLastError();
  }
  std::wstring standardArgs(const std::string& digest) const {
    // No process has this identifier.
    return L"--apply-update 4000000000 \"" + target_.native() + L"\" " + std::wstring(digest.begin(), digest.end());
  }

  void expectIntact() {
    EXPECT_EQ(fixture::readFile(target_), oldProgram_) << "the installed program changed";
    EXPECT_EQ(namesIn(installDir_), std::vector<std::string>{"DIVadir.exe"});
  }

  // The box update mode shows after its 20 attempts, answered with OK.
  void expectReplaceFailedBox(testsupport::Program& p) {
    const auto started = std::chrono::steady_clock::now();
    const auto box = testsupport::waitForMessageBox(p, kLimit);
    ASSERT_TRUE(box) << "no message box";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4s) << "fewer than 20 attempts 250 ms apart";
    EXPECT_EQ(box->captionText(), "Atualização - Sonvale");
    EXPECT_NE(box->allText().find("Não foi possível substituir o programa. Feche as outras cópias e baixe a "
                                  "atualização em localhost."),
              std::string::npos)
        << box->allText();
    testsupport::answer(*box, IDOK);
    EXPECT_EQ(p.waitForExit(kLimit), std::optional<DWORD>(0));
  }

  fs::path installDir_, updatesDir_, temp_, target_, source_;
  std::string oldProgram_, newProgram_;
};

TEST_F(UpdateModeExe, RefusedCommandLinesEndSilently) {
  const std::string digest = sha256Of(newProgram_);
  const std::wstring target = L"\"" + target_.native() + L"\"";
  const std::wstring wdigest(digest.begin(), digest.end());
  const std::wstring cases[] = {
      L"--apply-update",
      L"--apply-update 4000000000 " + target,
      L"--apply-update 4000000000 " + target + L" " + wdigest + L" extra",
      L"--apply-update 40x1 " + target + L" " + wdigest,
      L"--apply-update -4 " + target + L" " + wdigest,
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testsupport::narrow(args));
    testsupport::Program p;
    runSource(p, args);
    EXPECT_EQ(p.waitForExit(kLimit), std::optional<DWORD>(0));
    expectIntact();
  }
  // The installed program started in update mode on itself.
  testsupport::Program self;
  ASSERT_TRUE(self.start(target_, standardArgs(sha256Of(oldProgram_)), temp_));
  EXPECT_EQ(self.waitForExit(kLimit), std::optional<DWORD>(0));
  expectIntact();
  EXPECT_TRUE(namesIn(temp_).empty()) << "update mode extracted something";
}

TEST_F(UpdateModeExe, AWrongDigestEndsInOneBoxNamingTheSite) {
  if (!testsupport::canShowWindows()) GTEST_SKIP() << "no display to show a message box on";
  testsupport::Program p;
  runSource(p, standardArgs(sha256Of(oldProgram_)));
  expectReplaceFailedBox(p);
  expectIntact();
}

TEST_F(UpdateModeExe, AnUnwritableInstallFolderEndsInTheSameBox) {
  if (!testsupport::canShowWindows()) GTEST_SKIP() << "no display to show a message box on";
  testsupport::UnwritableFolder locked(installDir_);
  if (!locked.active()) GTEST_SKIP() << locked.why();
  testsupport::Program p;
  runSource(p, standardArgs(sha256Of(newProgram_)));
  expectReplaceFailedBox(p);
  expectIntact();
}

TEST_F(UpdateModeExe, InstallsWaitsForTheOldProgramAndStartsTheNewOne) {
  if (!testsupport::canShowWindows()) GTEST_SKIP() << "no display to show a message box on";
  // The old program: the installed copy, busy waiting (in update mode) for
  // this test process, which does not end; the test ends it.
  testsupport::Program old;
  ASSERT_TRUE(old.start(target_, L"--apply-update " + std::to_wstring(GetCurrentProcessId()) +
                                     L" C:\\nao-existe\\DIVadir.exe 00", temp_));
  // Announced in upper case: update mode compares either case.
  std::string digest = sha256Of(newProgram_);
  for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  testsupport::Program p;
  // The restarted program shows itself: its temporary folder cannot be
  // made, so it says so in a box, by which the test knows it ran.
  ASSERT_TRUE(p.start(source_,
                      L"--apply-update " + std::to_wstring(old.pid()) + L" \"" + target_.native() + L"\" " +
                          std::wstring(digest.begin(), digest.end()),
                      dir_ / L"nao-existe"));
  Sleep(1500);
  EXPECT_TRUE(p.running()) << "update mode did not wait for the old program";
  EXPECT_EQ(fixture::readFile(target_), oldProgram_);
  TerminateProcess(old.handle(), 0);
  EXPECT_EQ(p.waitForExit(kLimit), std::optional<DWORD>(0));

  EXPECT_EQ(fixture::readFile(target_), newProgram_);
  const auto names = namesIn(installDir_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(fixture::isBackupName(names[1], "DIVadir.exe")) << names[1];
  EXPECT_EQ(fixture::readFile(installDir_ / fs::path(std::u8string(names[1].begin(), names[1].end()))), oldProgram_);

  // The new program, started from the installed path, fails to prepare its
  // components in the missing temporary folder and shows the box.
  const fs::path installed = fs::weakly_canonical(target_);
  std::optional<testsupport::FoundBox> box;
  ASSERT_TRUE(fixture::waitUntil(
      [&] {
        box = testsupport::findMessageBox([&](DWORD pid) {
          const fs::path image = testsupport::processImage(pid);
          return !image.empty() && _wcsicmp(fs::weakly_canonical(image).c_str(), installed.c_str()) == 0;
        });
        return box.has_value();
      },
      kLimit, 50ms))
      << "the installed program was not started";
  EXPECT_EQ(box->captionText(), "DI Vadir Sonvale");
  EXPECT_NE(box->allText().find("Falha ao preparar os componentes do DI Vadir"), std::string::npos);
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, box->pid);
  testsupport::answer(*box, IDOK);
  if (h) {
    EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
}

}  // namespace
