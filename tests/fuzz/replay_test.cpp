// Every checked-in input of every fuzz target, run as an ordinary test with
// the test build's sanitizers: the seed corpus (tests/fuzz/corpus/<name>)
// and the inputs that once broke a target (tests/fuzz/regressions/<name>),
// so a fault the fuzzer found stays found. The fuzzers themselves run in
// scripts/checks/fuzz.sh.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace fuzz {

namespace {

std::map<std::string, Target>& targets() {
  static std::map<std::string, Target> all;
  return all;
}

}  // namespace

bool registerTarget(const char* name, Target target) {
  targets()[name] = target;
  return true;
}

}  // namespace fuzz

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(const std::string& name, const char* kind) {
  std::vector<fs::path> files;
  const fs::path dir = fs::path(DIVADIR_SOURCE_DIR) / "tests" / "fuzz" / kind / name;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  return files;
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, EveryCheckedInInputPasses) {
  const auto target = fuzz::targets().at(GetParam());
  const auto seeds = inputsOf(GetParam(), "corpus");
  EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << GetParam();
  auto all = seeds;
  for (auto& r : inputsOf(GetParam(), "regressions")) all.push_back(r);
  for (const auto& file : all) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
  // The empty input too: every target must take it.
  EXPECT_EQ(target(nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay,
                         ::testing::Values("config", "zip", "doh", "ffmpeg_stats", "device_listing", "manifest"),
                         [](const auto& info) { return info.param; });

}  // namespace
