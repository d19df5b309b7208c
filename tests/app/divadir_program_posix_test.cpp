// The program as a whole on Linux: bin/divadir started like a user would,
// with its own temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_tree.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct ProgramRun {
  int exitCode = -1;
  std::string errorOutput;
};

// Runs the program with TMPDIR set to tmpdir and standard error captured.
ProgramRun runProgram(const std::vector<std::string>& args, const fs::path& tmpdir, const fs::path& errFile) {
  const std::string exe = std::string(DIVADIR_BINARY_DIR) + "/bin/divadir";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("TMPDIR=" + tmpdir.string());
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ProgramRun run;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << exe << ": " << rc;
    return run;
  }
  // A generous deadline against a hang, not a speed check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(errFile, std::ios::binary);
  run.errorOutput.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

class DivadirProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sys = platform::systemTempDirectory();
    ASSERT_TRUE(sys);
    auto d = platform::createUniqueDirectory(*sys, "divadir-program-test-", 0700);
    ASSERT_TRUE(d) << d.error().text;
    root_ = *d;
    tmp_ = root_ / "tmp";
    fs::create_directory(tmp_);
  }
  void TearDown() override { (void)platform::removeTree(root_); }

  bool tmpIsEmpty() const { return fs::is_empty(tmp_); }

  fs::path root_, tmp_;
};

TEST_F(DivadirProgram, ExtractsAndRemovesItsRuntimeDirectory) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--startup"}}) {
    const ProgramRun r = runProgram(args, tmp_, root_ / "stderr.txt");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.errorOutput, "");
    EXPECT_TRUE(tmpIsEmpty());
  }
}

TEST_F(DivadirProgram, ReportsAFailedExtraction) {
  const ProgramRun r = runProgram({}, root_ / "nao-existe", root_ / "stderr.txt");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.errorOutput.rfind("DI Vadir Sonvale: Falha ao preparar os componentes do DI Vadir: ", 0), 0u)
      << r.errorOutput;
  EXPECT_NE(r.errorOutput.find("nao-existe"), std::string::npos) << r.errorOutput;
}

TEST_F(DivadirProgram, UpdateModeExtractsNothing) {
  // With a temporary folder that cannot hold anything, an extraction would
  // be reported; update mode never tries.
  const ProgramRun r = runProgram({"--apply-update", "1234", "/x/DIVadir.exe", "00"}, root_ / "nao-existe",
                           root_ / "stderr.txt");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.errorOutput, "");
}

}  // namespace
