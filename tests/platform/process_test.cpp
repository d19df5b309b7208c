// This process and unrelated ones: our own file and command line, and
// waiting for another process to end.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(Process, OwnFileAndCommandLine) {
  auto exe = platform::executablePath();
  ASSERT_TRUE(exe) << exe.error().text;
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe)) << exe->string();
  const auto args = platform::processArguments();
  ASSERT_FALSE(args.empty());
  // Test runners are always started with options of GoogleTest's.
  bool gtestOption = false;
  for (std::size_t i = 1; i < args.size(); ++i) gtestOption = gtestOption || args[i].starts_with("--gtest");
  EXPECT_TRUE(gtestOption);
}

TEST(Process, WaitingForOthers) {
  // Nobody has this identifier.
  EXPECT_EQ(platform::waitForProcessEnd(4000000000u, 1s), platform::ProcessWait::noSuchProcess);
  // This process does not end while it waits for itself.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::waitForProcessEnd(platform::currentProcessId(), 300ms), platform::ProcessWait::stillRunning);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);
}

}  // namespace
