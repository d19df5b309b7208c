// Update mode of the real program on Linux: bin/divadir copied into a
// folder of the test's as the installed program, and a copy made different
// by bytes appended to it (the loader ignores them) as the download.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "support/program_run_posix.h"
#include "support/backup_name.h"
#include "support/test_folder.h"
#include "support/unwritable_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the real program in update mode as a child process and checks its exit code, its standard
// error and the files it leaves. SetUp writes the installed program and the download, run starts
// the download with the given arguments, and the tests compare the folder byte for byte
// afterwards. Standard error goes to one file in the test's folder, which the last test reads
// again after the child has ended.
std::string sha256Of(const std::string& bytes) {
  platform::Sha256 hash;
  hash.update(bytes);
  return platform::hexLower(*hash.finish());
}

// The stream is a temporary, so the file is closed before the permissions are set and before
// anyone runs it. Linux refuses to execute a file that is still open for writing.
void writeProgram(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::permissions(p, fs::perms::owner_all);
}

// Sorted because directory_iterator gives no fixed order and the tests compare or index the
// result.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class UpdateModeProgram : public fixture::FolderTest<> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    oldProgram_ = fixture::readFile(fs::path(DIVADIR_BINARY_DIR) / "bin" / "divadir");
    ASSERT_FALSE(oldProgram_.empty());
    // The explicit length of 8 keeps the leading NUL. Without it the literal would end at once and
    // both programs would be equal.
    newProgram_ = oldProgram_ + std::string("\0build 3", 8);
    installDir_ = dir_ / "Sonvale";
    fs::create_directories(installDir_);
    fs::create_directories(dir_ / "updates");
    fs::create_directories(dir_ / "tmp");
    target_ = installDir_ / "divadir";
    source_ = dir_ / "updates" / "sonvale-77.exe";
    writeProgram(target_, oldProgram_);
    writeProgram(source_, newProgram_);
  }

  fixture::ProgramRun run(const std::vector<std::string>& args, const fs::path& tmpdir) {
    return fixture::runProgram(source_, args, tmpdir, dir_ / "stderr.txt");
  }

  // The single name also proves that no backup or half-written copy was left beside the program.
  void expectIntact() {
    EXPECT_EQ(fixture::readFile(target_), oldProgram_);
    EXPECT_EQ(namesIn(installDir_), std::vector<std::string>{"divadir"});
  }

  std::string oldProgram_, newProgram_;
  fs::path installDir_, target_, source_;
};

TEST_F(UpdateModeProgram, RefusalsEndSilently) {
  const std::string digest = sha256Of(newProgram_);
  // In turn: no arguments, no digest, one argument too many, and a letter o inside the number.
  const std::vector<std::vector<std::string>> cases = {
      {"--apply-update"},
      {"--apply-update", "4000000000", target_.string()},
      {"--apply-update", "4000000000", target_.string(), digest, "mais"},
      {"--apply-update", "4o00", target_.string(), digest},
  };
  for (const auto& args : cases) {
    const auto r = run(args, dir_ / "tmp");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.errorOutput, "");
    expectIntact();
  }
  // The installed program in update mode on itself.
  const auto self = fixture::runProgram(target_, {"--apply-update", "4000000000", target_.string(), sha256Of(oldProgram_)},
                                        dir_ / "tmp", dir_ / "stderr.txt");
  // The digest matches the file that runs, so a wrong digest cannot be the reason for this
  // refusal.
  EXPECT_EQ(self.exitCode, 0);
  EXPECT_EQ(self.errorOutput, "");
  expectIntact();
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(UpdateModeProgram, AWrongDigestIsToldAfterTwentyAttempts) {
  const auto started = std::chrono::steady_clock::now();
  // The digest is well formed but belongs to the old program, so the arguments pass and the
  // comparison with the download fails.
  const auto r = run({"--apply-update", "4000000000", target_.string(), sha256Of(oldProgram_)}, dir_ / "tmp");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.errorOutput,
            "Atualização - Sonvale: Não foi possível substituir o programa. Feche as outras cópias e baixe a "
            "atualização em localhost.\n");
  expectIntact();
}

TEST_F(UpdateModeProgram, AnUnwritableInstallFolderIsToldToo) {
  testsupport::UnwritableFolder locked(installDir_);
  if (!locked.active()) GTEST_SKIP() << locked.why();
  // The digest is right here, which leaves the folder as the only obstacle.
  const auto r = run({"--apply-update", "4000000000", target_.string(), sha256Of(newProgram_)}, dir_ / "tmp");
  EXPECT_NE(r.errorOutput.find("Não foi possível substituir o programa."), std::string::npos) << r.errorOutput;
  expectIntact();
}

TEST_F(UpdateModeProgram, InstallsAndStartsTheNewProgram) {
  // The restarted program inherits update mode's standard error and its
  // missing temporary folder, and says there that it cannot extract: so the
  // test knows the new program ran.
  const auto r = run({"--apply-update", "4000000000", target_.string(), sha256Of(newProgram_)}, dir_ / "nao-existe");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(fixture::readFile(target_), newProgram_);
  const auto names = namesIn(installDir_);
  // Fatal, because names[1] is read next.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(fixture::isBackupName(names[1], "divadir")) << names[1];
  EXPECT_EQ(fixture::readFile(installDir_ / names[1]), oldProgram_);
  EXPECT_TRUE(fs::exists(source_)) << "the download stays";
  // The restarted program is a process of its own and may write after run has returned, so the
  // file is polled.
  ASSERT_TRUE(fixture::waitUntil(
      [&] { return fixture::readFile(dir_ / "stderr.txt").find("Falha ao preparar") != std::string::npos; }, 120s))
      << fixture::readFile(dir_ / "stderr.txt");
  // rfind from position 0 tests for a prefix: update mode itself wrote nothing before this
  // message.
  EXPECT_EQ(fixture::readFile(dir_ / "stderr.txt").rfind("DI Vadir Sonvale: Falha ao preparar os componentes", 0), 0u);
}

}  // namespace
