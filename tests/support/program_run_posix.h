// A program of ours started as a user would start it, with a temporary
// folder of the test's (TMPDIR) and its standard error kept in a file,
// waited for to its end, without a display (its messages go to standard
// error only). Linux only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fixture {

struct ProgramRun {
  int exitCode = -1;  // 128 + signal when killed
  std::string errorOutput;
};

// Runs exe with args; a test failure (and exit code -1) when it cannot be
// started or has not ended after two minutes. The standard error file is
// (re)created and stays, so programs that the one run starts and that
// inherit it can be read later.
ProgramRun runProgram(const std::filesystem::path& exe, const std::vector<std::string>& args,
                      const std::filesystem::path& tmpdir, const std::filesystem::path& errFile);

}  // namespace fixture
