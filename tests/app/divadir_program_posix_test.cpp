// The program as a whole on Linux: bin/divadir started like a user would,
// with its own temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_tree.h"
#include "support/program_run_posix.h"

namespace fs = std::filesystem;
using fixture::ProgramRun;

namespace {

ProgramRun runProgram(const std::vector<std::string>& args, const fs::path& tmpdir, const fs::path& errFile) {
  return fixture::runProgram(std::string(DIVADIR_BINARY_DIR) + "/bin/divadir", args, tmpdir, errFile);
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
  // Without a display the window cannot open: the program says so and ends,
  // taking its runtime directory with it.
  const std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--startup"}}) {
    const ProgramRun r = runProgram(args, tmp_, root_ / "stderr.txt");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errorOutput,
              "DI Vadir Sonvale: Não foi possível abrir a janela: nenhuma tela gráfica disponível (DISPLAY).\n");
    EXPECT_TRUE(tmpIsEmpty());
  }
  if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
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
  // be reported; update mode (here refusing a short command line) never
  // tries.
  const ProgramRun r = runProgram({"--apply-update", "1234", "/x/DIVadir.exe"}, root_ / "nao-existe",
                                  root_ / "stderr.txt");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.errorOutput, "");
}

}  // namespace
