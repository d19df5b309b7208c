// Installing a release with real files: one installation attempt, and update
// mode with its argument checks, its wait on the old program, its 20
// attempts and its restart. Every failure leaves the installed program as it
// was.
#include "update/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_tree.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "support/backup_name.h"
#include "support/test_folder.h"
#include "support/unwritable_folder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
// POSIX leaves this declaration to the program; posix_spawnp below needs it to hand the child this
// process's environment.
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha256Of(std::string_view bytes) {
  platform::Sha256 hash;
  hash.update(bytes);
  return platform::hexLower(*hash.finish());
}

// The file is created exclusively, so a test that wants other content at the same path removes the
// old file first. A failed ASSERT returns from this helper only, not from the test that called it.
void writeFile(const fs::path& p, std::string_view content, fs::perms perms = fs::perms::owner_all) {
  auto out = platform::OutputFile::createExclusive(p, 0700);
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(out->write(std::span(reinterpret_cast<const unsigned char*>(content.data()), content.size())));
  ASSERT_TRUE(out->close());
  std::error_code ec;
  fs::permissions(p, perms, ec);
}

// Directory iteration has no defined order, so the names are sorted. "DIVadir.exe" is a prefix of
// its backups' names and therefore comes first, which lets tests read backups from index 1 on.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A process that runs until the test ends it: the old program that update
// mode waits for.
class OldProgram {
 public:
  // A failed start leaves pid_ at 0. A constructor cannot report it through ASSERT, so each test
  // checks pid() before it relies on the process.
  OldProgram() {
#ifdef _WIN32
    // DIVadir.exe itself in update mode, waiting (up to 30 s) for this test
    // process, which does not end: a real program that only waits.
    const fs::path exe = fs::path(DIVADIR_BINARY_DIR) / "bin" / "DIVadir.exe";
    // CreateProcessW may write into its command line, hence a modifiable string and cmd.data()
    // rather than a literal. The program path is quoted because it may contain spaces.
    std::wstring cmd = L"\"" + exe.native() + L"\" --apply-update " + std::to_wstring(GetCurrentProcessId()) +
                       L" C:\\nao-existe\\DIVadir.exe 00";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) {
      // The thread handle is not needed; the process handle stays open because end() terminates
      // and waits through it.
      CloseHandle(pi_.hThread);
      pid_ = pi_.dwProcessId;
    }
#else
    // posix_spawnp takes pointers to non-const char, so the words are arrays and not string
    // literals.
    char sleep[] = "sleep", secs[] = "60";
    char* argv[] = {sleep, secs, nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) pid_ = static_cast<std::uint32_t>(pid);
#endif
  }
  ~OldProgram() { end(); }
  std::uint32_t pid() const { return pid_; }
  // Can be called more than once: the first call sets pid_ to 0 and later ones return at once. A
  // test may therefore end the process itself and leave the destructor nothing to do.
  void end() {
    if (pid_ == 0) return;
#ifdef _WIN32
    TerminateProcess(pi_.hProcess, 0);
    // Termination is asynchronous, so this waits up to 10 s for the process to be gone before its
    // handle is closed.
    WaitForSingleObject(pi_.hProcess, 10000);
    CloseHandle(pi_.hProcess);
#else
    kill(static_cast<pid_t>(pid_), SIGTERM);
    int status = 0;
    // An ended child keeps its process identifier until its parent collects it. Without this wait
    // the identifier would still exist after the kill, and code watching for the old program's end
    // could go on waiting.
    waitpid(static_cast<pid_t>(pid_), &status, 0);
#endif
    pid_ = 0;
  }

 private:
  std::uint32_t pid_ = 0;
#ifdef _WIN32
  PROCESS_INFORMATION pi_{};
#endif
};

class Install : public fixture::FolderTest<> {
 protected:
  void SetUp() override {
    // The base class goes first: the paths below are built on its dir_.
    FolderTest::SetUp();
    installDir_ = dir_ / "Sonvale";
    updatesDir_ = dir_ / "updates";
    fs::create_directories(installDir_);
    fs::create_directories(updatesDir_);
    target_ = installDir_ / "DIVadir.exe";
    source_ = updatesDir_ / "sonvale-123.exe";
    writeFile(target_, oldProgram_);
    writeFile(source_, newProgram_);
  }

  // Update mode's arguments: the program, "--apply-update", the old
  // program's identifier, the target and the digest.
  std::vector<std::string> args(std::string pid, std::string digest) const {
    return {"sonvale-123.exe", "--apply-update", std::move(pid), pathText(target_), std::move(digest)};
  }
  // u8string() yields UTF-8 on every platform, but as char8_t in C++20, so the bytes are copied
  // into a std::string. path::string() on Windows would use the narrow code page instead.
  static std::string pathText(const fs::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
  }

  struct Shown {
    std::string text, caption;
  };
  // Messages are recorded in shown_ instead of being displayed, so a test can count and read them.
  // The other options keep their defaults; tests that need shorter times change them on the
  // returned object.
  update::UpdateModeOptions modeOptions() {
    update::UpdateModeOptions o;
    o.siteHost = "atualizacoes.sonvale.com.br";
    o.showMessage = [this](std::string_view text, std::string_view caption) {
      shown_.push_back({std::string(text), std::string(caption)});
    };
    return o;
  }

  // Besides the content, the folder listing must hold the program alone, which also catches a
  // leftover staging file or an unwanted backup.
  void expectIntact() const {
    EXPECT_EQ(fixture::readFile(target_), oldProgram_);
    EXPECT_EQ(namesIn(installDir_), std::vector<std::string>{"DIVadir.exe"});
  }

  // SetUp writes these texts to disk, so a test that changes newProgram_ afterwards must also
  // write source_ again. Neither text is a runnable program; tests of a successful restart supply
  // one.
  std::string oldProgram_ = "programa instalado, versão 8.4.0";
  std::string newProgram_ = "programa novo, versão 8.5.0";
  fs::path installDir_, updatesDir_, target_, source_;
  std::vector<Shown> shown_;
};

TEST_F(Install, ReplacesTheTargetByRenamesAndKeepsADatedBackup) {
  // Taken before the installation, so the backup's stamp can only be equal or later; the check
  // below relies on that.
  const auto before = std::chrono::system_clock::now();
  const auto r = update::installVerifiedUpdate(source_, target_, sha256Of(newProgram_));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(fixture::readFile(target_), newProgram_);
  EXPECT_EQ(fixture::readFile(source_), newProgram_) << "the download stays";
  const auto names = namesIn(installDir_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "DIVadir.exe");
  EXPECT_TRUE(fixture::isBackupName(names[1], "DIVadir.exe")) << names[1];
  EXPECT_EQ(fixture::readFile(installDir_ / names[1]), oldProgram_);
  // The stamp is the local time of the installation.
  const auto t = std::chrono::system_clock::to_time_t(before);
  // The stamp has 15 characters, as in "20240507-090503": 8 for the date, a hyphen and 6 for the
  // time.
  const std::string stamp = names[1].substr(std::string("DIVadir.exe.anterior-").size(), 15);
  // "x.anterior-" is 11 characters long, so substr(11, 15) takes the same stamp from a made-up
  // path. The second may change while the installation runs, so the starting second and the two
  // after it are accepted.
  EXPECT_TRUE(stamp == update::backupPath("x", t).string().substr(11, 15) ||
              stamp == update::backupPath("x", t + 1).string().substr(11, 15) ||
              stamp == update::backupPath("x", t + 2).string().substr(11, 15))
      << stamp;
}

TEST_F(Install, BackupName) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so month 4 is May and gives "05" in the name.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  // A negative value lets mktime work out whether daylight saving applies. The hour then stays 9
  // when the time is turned back into local time, whatever zone the test runs in.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  EXPECT_EQ(update::backupPath(fs::path("C:/Sonvale/DIVadir.exe"), t).filename().string(),
            "DIVadir.exe.anterior-20240507-090503.exe");
}

// The failures run one after another on the same files, so each also shows that the one before it
// left nothing behind to disturb the next. The closing success proves that source and target were
// still usable.
TEST_F(Install, FailedAttemptsLeaveTheTargetAlone) {
  const std::string digest = sha256Of(newProgram_);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto tryInstall = [&](fs::path src, std::string d) { return update::installVerifiedUpdate(src, target_, d); };

  // The digest is well formed but belongs to other content, so only hashing the source can reveal
  // the mismatch.
  auto wrong = tryInstall(source_, sha256Of(oldProgram_));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "assinatura de integridade inválida");
  expectIntact();

  auto missing = tryInstall(updatesDir_ / "nao-existe.exe", digest);
  EXPECT_FALSE(missing);
  expectIntact();

  auto empty = tryInstall(source_, "");
  EXPECT_FALSE(empty);
  expectIntact();

  // A target that is not there cannot be renamed: no staging file stays.
  fs::remove(target_);
  // With the target removed beforehand, expectIntact() does not fit here; the folder must be
  // entirely empty instead. The target is then written again for the last attempt.
  EXPECT_FALSE(tryInstall(source_, digest));
  EXPECT_TRUE(namesIn(installDir_).empty());
  writeFile(target_, oldProgram_);

  // Upper-case digests are the same digest.
  auto ok = tryInstall(source_, upper);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(fixture::readFile(target_), newProgram_);
}

TEST_F(Install, NothingIsWrittenInAFolderThatTakesNoFiles) {
  testsupport::UnwritableFolder locked(installDir_);
  // Where the folder could not be made unwritable, the installation might succeed and the test
  // would prove nothing, so it is skipped with the reason.
  if (!locked.active()) GTEST_SKIP() << locked.why();
  auto r = update::installVerifiedUpdate(source_, target_, sha256Of(newProgram_));
  EXPECT_FALSE(r);
  EXPECT_EQ(fixture::readFile(target_), oldProgram_);
  EXPECT_EQ(namesIn(installDir_), std::vector<std::string>{"DIVadir.exe"});
}

// ---- update mode ----------------------------------------------------------

TEST_F(Install, UpdateModeIsOnlyTheFirstArgument) {
  auto o = modeOptions();
  EXPECT_FALSE(update::runUpdateMode({"DIVadir.exe"}, source_, o));
  EXPECT_FALSE(update::runUpdateMode({"DIVadir.exe", "--startup"}, source_, o));
  EXPECT_FALSE(update::runUpdateMode({"DIVadir.exe", "--startup", "--apply-update"}, source_, o));
  EXPECT_FALSE(update::runUpdateMode({"DIVadir.exe", "--APPLY-UPDATE", "1", "x", "y"}, source_, o));
  expectIntact();
  EXPECT_TRUE(shown_.empty());
}

// Each case is recognised as update mode, so the call returns true, but it must stop without
// installing and without a message. One options object is made per case, while the recorder is
// shared, so a single check at the end covers them all.
TEST_F(Install, UpdateModeRefusalsEndSilently) {
  const std::string digest = sha256Of(newProgram_);
  const std::string gone = "4000000000";  // no process has this identifier
  std::string targetUpper = pathText(target_);
  // On a case-sensitive file system this path names no file, yet the case expects the same silent
  // refusal. The comparison of source and target therefore has to ignore letter case there too.
  for (auto& c : targetUpper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // A Result rather than a plain path, because finding the program's own file can itself fail,
    // as in the last case.
    base::Result<fs::path> source;
  };
  const std::vector<Case> cases = {
      {"no further argument", {"p", "--apply-update"}, source_},
      {"two further arguments", {"p", "--apply-update", gone, pathText(target_)}, source_},
      {"four further arguments", {"p", "--apply-update", gone, pathText(target_), digest, "x"}, source_},
      {"process identifier not numeric", {"p", "--apply-update", "12a", pathText(target_), digest}, source_},
      {"process identifier negative", {"p", "--apply-update", "-1", pathText(target_), digest}, source_},
      {"process identifier empty", {"p", "--apply-update", "", pathText(target_), digest}, source_},
      {"empty target", {"p", "--apply-update", gone, "", digest}, source_},
      {"source is the target", args(gone, digest), target_},
      {"source is the target in other letters", args(gone, digest),
       fs::path(std::u8string(targetUpper.begin(), targetUpper.end()))},
      {"source is the target by another path", args(gone, digest), installDir_ / ".." / "Sonvale" / "DIVadir.exe"},
      {"own file unknown", args(gone, digest), base::fail("sem caminho")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(update::runUpdateMode(c.args, c.source, modeOptions())) << c.what;
    expectIntact();
  }
  // The streamed text is evaluated only when the check fails, and then shown_ has a first element.
  EXPECT_TRUE(shown_.empty()) << shown_.front().text;
}

TEST_F(Install, UpdateModeGivesUpAfterTwentyAttemptsAndNamesTheSite) {
  auto o = modeOptions();  // 20 attempts, 250 ms apart, as the product
  const auto started = std::chrono::steady_clock::now();
  // The digest never matches, so each attempt fails and the mode runs through to its limit. The
  // process identifier belongs to no process, so no time goes into waiting for an old program.
  EXPECT_TRUE(update::runUpdateMode(args("4000000000", sha256Of("outro conteúdo")), source_, o));
  const auto took = std::chrono::steady_clock::now() - started;
  // Twenty pauses of 250 ms make 5000 ms; nineteen make 4750 ms and would fall below this bound.
  // The upper bound is wide to allow for a slow machine.
  EXPECT_GE(took, 4900ms) << "fewer than 20 attempts";
  EXPECT_LT(took, 60s);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text,
            "Não foi possível substituir o programa. Feche as outras cópias e baixe a atualização em "
            "atualizacoes.sonvale.com.br.");
  EXPECT_EQ(shown_[0].caption, "Atualização - Sonvale");
  expectIntact();
}

TEST_F(Install, UpdateModeInAFolderThatTakesNoFilesGivesUpToo) {
  testsupport::UnwritableFolder locked(installDir_);
  if (!locked.active()) GTEST_SKIP() << locked.why();
  auto o = modeOptions();
  // Shortens the pauses to about 0.2 s in total; the count of attempts stays as it is.
  o.pause = 10ms;
  EXPECT_TRUE(update::runUpdateMode(args("4000000000", sha256Of(newProgram_)), source_, o));
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_TRUE(shown_[0].text.starts_with("Não foi possível substituir o programa.")) << shown_[0].text;
  EXPECT_EQ(fixture::readFile(target_), oldProgram_);
}

TEST_F(Install, UpdateModeWaitsForTheOldProgram) {
  OldProgram old;
  ASSERT_NE(old.pid(), 0u);
  auto o = modeOptions();
  std::optional<bool> result;
  // The call blocks while the old program runs, so it needs its own thread. result is written
  // there and read only after join(), which makes the access orderly without a lock.
  std::thread mode([&] { result = update::runUpdateMode(args(std::to_string(old.pid()), sha256Of(newProgram_)), source_, o); });
  std::this_thread::sleep_for(1s);
  // EXPECT and not ASSERT: an early return here would destroy a thread that is still joinable, and
  // that ends the whole test program.
  EXPECT_EQ(fixture::readFile(target_), oldProgram_) << "installed while the old program still ran";
  // Must come before join(), or the join would last until the mode's own waiting limit.
  old.end();
  mode.join();
  ASSERT_TRUE(result.value_or(false));
  EXPECT_EQ(fixture::readFile(target_), newProgram_);
}

TEST_F(Install, UpdateModeEndsSilentlyWhenTheOldProgramDoesNotEnd) {
  OldProgram old;
  ASSERT_NE(old.pid(), 0u);
  auto o = modeOptions();
  o.oldProcessLimit = 500ms;  // the product waits 30 s
  // The old program outlives the 500 ms limit, so the mode gives up before its first attempt. It
  // still returns true, and the destructor of old ends the process afterwards.
  EXPECT_TRUE(update::runUpdateMode(args(std::to_string(old.pid()), sha256Of(newProgram_)), source_, o));
  expectIntact();
  EXPECT_TRUE(shown_.empty());
}

TEST_F(Install, TwoInstallationsKeepTwoBackups) {
  auto o = modeOptions();
  ASSERT_TRUE(update::runUpdateMode(args("4000000000", sha256Of(newProgram_)), source_, o));
  const fs::path second = updatesDir_ / "sonvale-456.exe";
  writeFile(second, "terceira versão");
  // Within the same second the backup name is taken: the attempt fails and
  // the next one, a moment later, gets a name of its own.
  ASSERT_TRUE(update::runUpdateMode(args("4000000000", sha256Of("terceira versão")), second, o));
  EXPECT_EQ(fixture::readFile(target_), "terceira versão");
  auto names = namesIn(installDir_);
  // Program plus two backups. The stamps run from year to second, so sorting by name is sorting by
  // time: index 1 is the first program and index 2 the one that replaced it.
  ASSERT_EQ(names.size(), 3u) << names.back();
  EXPECT_EQ(fixture::readFile(installDir_ / names[1]), oldProgram_);
  EXPECT_EQ(fixture::readFile(installDir_ / names[2]), newProgram_);
}

#ifndef _WIN32
TEST_F(Install, UpdateModeStartsTheInstalledProgramInItsFolder) {
  // The script records its argument count and writes to a relative path. "nova versão 0" inside
  // installDir_ thus shows both that it was started without arguments and that its working folder
  // was the installation folder.
  newProgram_ = "#!/bin/sh\necho \"nova versão $#\" > iniciado.txt\n";
  fs::remove(source_);
  writeFile(source_, newProgram_);
  // These bits differ from the owner-only ones that writeFile gives the source, so the later check
  // can tell that the new program took them from the file it replaced.
  fs::permissions(target_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(update::runUpdateMode(args("4000000000", sha256Of(newProgram_)), source_, modeOptions()));
  // The started program runs on its own after runUpdateMode returns, so its file has to be waited
  // for.
  ASSERT_TRUE(fixture::waitUntil([&] { return fs::exists(installDir_ / "iniciado.txt"); }, 60s));
  EXPECT_EQ(fixture::readFile(installDir_ / "iniciado.txt"), "nova versão 0\n");
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::mask,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
      << "the installed program's permission bits";
  EXPECT_TRUE(shown_.empty());
}
#else
TEST_F(Install, UpdateModeStartsTheInstalledProgramInItsFolder) {
  // A real program to start: the headless runner, which ends at once.
  newProgram_ = fixture::readFile(fs::path(DIVADIR_BINARY_DIR) / "bin" / "divadir-cli.exe");
  ASSERT_FALSE(newProgram_.empty());
  fs::remove(source_);
  writeFile(source_, newProgram_);
  ASSERT_TRUE(update::runUpdateMode(args("4000000000", sha256Of(newProgram_)), source_, modeOptions()));
  EXPECT_EQ(fixture::readFile(target_), newProgram_);
  // A failed start would have put up a message, so an empty recorder stands for a successful one.
  EXPECT_TRUE(shown_.empty()) << shown_.front().text;
}
#endif

// A failed start does not undo the installation: the new content stays in place and the message
// only asks the user to open the program.
TEST_F(Install, AnInstalledProgramThatCannotStartAsksToOpenItAgain) {
  newProgram_ = "não é um programa";
  fs::remove(source_);
  writeFile(source_, newProgram_);
  ASSERT_TRUE(update::runUpdateMode(args("4000000000", sha256Of(newProgram_)), source_, modeOptions()));
  EXPECT_EQ(fixture::readFile(target_), newProgram_);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, "Atualização instalada. Abra o programa novamente.");
  EXPECT_EQ(shown_[0].caption, "Atualização - Sonvale");
}

}  // namespace
