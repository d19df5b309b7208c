// Small helpers that many tests share: a temporary folder of the test's own,
// reading a whole file, counting occurrences, and waiting for a condition.
//
//   class LogTest : public fixture::FolderTest<> {};            // or FolderTest<pulse::PulseTest>
//   TEST_F(LogTest, Writes) {
//     ... write into dir_ ...
//     ASSERT_TRUE(fixture::waitUntil([&] { return fixture::readFile(dir_ / "divadir.log").size() > 0; }, 10s));
//   }
//
// Both platforms.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace fixture {

// A new folder (mode 0700 where modes exist) under the system's temporary
// folder, its name starting with `prefix`.
base::Result<std::filesystem::path> makeTempFolder(std::string_view prefix);

// Removes a folder made by makeTempFolder with all it holds, as far as it
// can: what is left behind in the temporary folder fails no test. Programs
// started from the folder end first (endProgramsStartedFrom).
void removeTempFolder(const std::filesystem::path& dir);

// Waits up to 30 s for every program running from a file in `dir` (or
// below) to end, then ends those still running and fails the test: on
// Windows a running program's file cannot be deleted, so its folder would
// stay behind. Nothing to do on Linux.
void endProgramsStartedFrom(const std::filesystem::path& dir);

// The whole file; empty when it cannot be read (a missing log reads as "").
std::string readFile(const std::filesystem::path& path);

// How often `what` stands in `text`, without overlaps.
std::size_t countOf(std::string_view text, std::string_view what);

// Polls `pred` until it holds or `timeout` passes; false on the time-out.
// Only a guard against hanging: the time-outs tests pass are generous.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// A temporary folder for the scope that holds it (tests that need more
// than one, or one outside a fixture).
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "divadir-test-") {
    auto dir = makeTempFolder(prefix);
    if (dir) {
      path_ = *dir;
    } else {
      ADD_FAILURE() << dir.error().text;
    }
  }
  ~TempFolder() {
    if (!path_.empty()) removeTempFolder(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A test fixture (on `Base`, e.g. pulse::PulseTest) with a temporary folder
// `dir_` of its own, made after Base's SetUp and removed by TearDown. A
// derived TearDown releases what uses the folder first, then calls this one.
template <class Base = ::testing::Test>
class FolderTest : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    auto dir = makeTempFolder(folderPrefix());
    ASSERT_TRUE(dir) << dir.error().text;
    dir_ = *dir;
  }

  void TearDown() override {
    if (!dir_.empty()) removeTempFolder(dir_);
    dir_.clear();
    Base::TearDown();
  }

  std::filesystem::path dir_;

 private:
  // "divadir-<suite>-", so a folder left behind tells which test made it.
  static std::string folderPrefix() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? info->test_suite_name() : "test";
    for (char& c : name) {
      if (c == '/' || c == '\\') c = '-';
    }
    return "divadir-" + name + "-";
  }
};

}  // namespace fixture
