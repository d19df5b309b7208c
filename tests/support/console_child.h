// A Windows console program as a child of the test runner (divadir-cli.exe,
// DIVadir.exe): its own working folder and environment additions, standard
// output read line by line with the time each line came, standard error
// kept whole, and Ctrl-C delivered the way a console delivers it.
//
//   auto cli = testsupport::ConsoleChild::start({.program = bin / L"divadir-cli.exe",
//                                               .args = {"run", "--send", "x"},
//                                               .workDir = bin,
//                                               .env = {{L"LOCALAPPDATA", appData.native()}}});
//   ASSERT_TRUE(cli) << cli.error().text;
//   ASSERT_TRUE((*cli)->waitForLine("\"state\":2", 60s));
//   ASSERT_TRUE((*cli)->interrupt());
//   EXPECT_EQ((*cli)->waitForExit(30s), 0);
//
// Windows only.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace testsupport {

struct ConsoleChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // UTF-8
  std::filesystem::path workDir;  // empty: the runner's
  // Variables set (or replaced) in the child's copy of the runner's environment.
  std::vector<std::pair<std::wstring, std::wstring>> env;
};

struct ConsoleLine {
  std::chrono::steady_clock::time_point at;
  std::string text;  // without the line end
};

// The folder of the running program (the test runner), where the build puts
// the programs and the runtime's files beside it.
std::filesystem::path programFolder();

// This process's environment block with `changes` applied (names compared
// without regard to case), sorted as CreateProcessW wants it.
std::wstring environmentWith(const std::vector<std::pair<std::wstring, std::wstring>>& changes);

class ConsoleChild {
 public:
  static base::Result<std::unique_ptr<ConsoleChild>> start(const ConsoleChildSpec& spec);
  // Kills it if it still runs.
  ~ConsoleChild();
  ConsoleChild(const ConsoleChild&) = delete;
  ConsoleChild& operator=(const ConsoleChild&) = delete;

  std::vector<ConsoleLine> lines() const;
  std::string output() const;  // every line so far, for failure messages
  std::string errors() const;
  // The first line at index `from` or later that contains `text`; waits
  // until it comes, the time-out passes or the output ends.
  std::optional<std::string> waitForLine(std::string_view text, std::chrono::milliseconds timeout,
                                         std::size_t from = 0) const;

  // Ctrl-C on its console, as a user presses it: the child runs in a console
  // of its own, which the runner joins for just that moment.
  base::Status interrupt();
  // The exit code once it ended; nullopt while it still runs at the time-out.
  std::optional<unsigned long> waitForExit(std::chrono::milliseconds timeout);
  void kill();
  unsigned long pid() const { return pid_; }

 private:
  ConsoleChild() = default;
  void readLines(void* pipe);
  void readErrors(void* pipe);

  void* process_ = nullptr;
  unsigned long pid_ = 0;
  mutable std::mutex mu_;
  std::vector<ConsoleLine> lines_;
  std::string errors_;
  bool outEnded_ = false;
  std::jthread outReader_;
  std::jthread errReader_;
};

}  // namespace testsupport
