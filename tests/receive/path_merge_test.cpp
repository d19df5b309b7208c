// The two paths' merge window: the first copy of each message goes on, the
// later copy is dropped, and nothing else is — a message only one path
// brought, a copy that comes after the window, a stream that really repeats
// itself. No sockets: the paths are scripted arrivals.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "receive/path_merge.h"

namespace {

using receive::PathMergeWindow;

constexpr std::size_t A = 0;
constexpr std::size_t B = 1;
constexpr std::int64_t kWindowMS = 1000;

// A 1316-byte message (seven TS packets) whose content is `label`'s: equal
// labels give equal bytes, different labels bytes that differ only deep
// inside, as two AAC messages of one stream do.
std::vector<std::uint8_t> message(int label, std::size_t size = 1316) {
  std::vector<std::uint8_t> m(size);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i % 188 == 0 ? 0x47 : i * 7);
  m[size / 2] = static_cast<std::uint8_t>(label);
  m[size / 2 + 1] = static_cast<std::uint8_t>(label >> 8);
  return m;
}

struct Arrival {
  std::size_t path;
  int label;
  std::int64_t atMS;
  bool passed;           // expected
  bool standby = false;  // the path stands by (just joined)
};

struct MergeCase {
  std::string name;
  std::vector<Arrival> arrivals;
  std::size_t capacity = receive::kMergeWindowCapacity;
};

class MergeWindowTest : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeWindowTest, PassesTheFirstCopyAndDropsTheLater) {
  const MergeCase& c = GetParam();
  PathMergeWindow window(kWindowMS, c.capacity);
  std::int64_t first[2] = {0, 0};
  std::int64_t dropped[2] = {0, 0};
  for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
    const Arrival& a = c.arrivals[i];
    const PathMergeWindow::Verdict v = window.admit(a.path, message(a.label), a.atMS, a.standby);
    EXPECT_EQ(v == PathMergeWindow::Verdict::first, a.passed)
        << "arrival " << i << ": path " << (a.path == A ? "A" : "B") << " message " << a.label << " at "
        << a.atMS << " ms";
    if (a.passed) first[a.path]++;
    if (v == PathMergeWindow::Verdict::duplicate) dropped[a.path]++;
    EXPECT_EQ(v == PathMergeWindow::Verdict::standby, a.standby && !a.passed && v != PathMergeWindow::Verdict::duplicate)
        << "arrival " << i;
  }
  for (std::size_t p : {A, B}) {
    EXPECT_EQ(window.first(p), first[p]) << "path " << p;
    EXPECT_EQ(window.duplicates(p), dropped[p]) << "path " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeWindowTest,
    testing::Values(
        MergeCase{"BothPathsEveryMessage",
                  {{A, 1, 0, true}, {B, 1, 4, false}, {A, 2, 20, true}, {B, 2, 23, false}, {B, 3, 40, true},
                   {A, 3, 45, false}}},
        MergeCase{"OnePathLosesAMessageTheOtherFillsIt",
                  {{A, 1, 0, true}, {B, 1, 3, false}, {B, 2, 23, true}, {A, 3, 40, true}, {B, 3, 43, false},
                   {A, 4, 60, true}, {B, 4, 62, false}}},
        // Copies out of order across the paths are still copies.
        MergeCase{"Reordered",
                  {{A, 1, 0, true}, {A, 2, 20, true}, {A, 3, 40, true}, {B, 3, 41, false}, {B, 1, 42, false},
                   {B, 2, 43, false}}},
        // The window is what was passed on in the last kWindowMS: a copy at
        // its edge is still a copy, one after it is taken as new.
        MergeCase{"CopyAtTheEdgeOfTheWindow", {{A, 1, 0, true}, {B, 1, kWindowMS, false}}},
        MergeCase{"LateCopyAfterTheWindow",
                  {{A, 1, 0, true}, {A, 2, 500, true}, {B, 1, kWindowMS + 1, true}, {B, 2, kWindowMS + 2, false}}},
        // Path B silent (down): path A's messages all go on, none is held
        // back waiting for a copy.
        MergeCase{"OnePathSilent",
                  {{A, 1, 0, true}, {A, 2, 20, true}, {A, 3, 40, true}, {A, 4, 3000, true}, {A, 5, 3020, true}}},
        // The stream repeats itself (AAC silence cut into messages without
        // time stamps): each copy matches one message, in order.
        MergeCase{"StreamRepeatsItselfOnBothPaths",
                  {{A, 7, 0, true}, {A, 7, 20, true}, {B, 7, 21, false}, {B, 7, 22, false}, {A, 7, 40, true},
                   {B, 7, 41, false}}},
        MergeCase{"StreamRepeatsItselfAndOnePathLosesARepeat",
                  {{A, 7, 0, true}, {B, 7, 1, false}, {B, 7, 20, true}, {A, 8, 40, true}, {B, 8, 41, false}}},
        // The same path never drops its own message, however alike.
        // A path that just joined runs ahead of the one carrying the link:
        // its new messages wait for the other path's copies, in order; its
        // copies are still matched, so none comes through twice.
        MergeCase{"JoiningPathStandsBy",
                  {{A, 1, 0, true}, {B, 3, 1, false, true}, {A, 2, 20, true}, {B, 2, 21, false, true},
                   {A, 3, 40, true}, {B, 4, 41, false, true}, {A, 4, 60, true}, {B, 5, 1100, true}, {A, 5, 1101, false}}},
        MergeCase{"OnePathRepeatsItself", {{A, 7, 0, true}, {A, 7, 20, true}, {A, 7, 40, true}}},
        // Bounded: with room for two, the oldest is gone when the third comes.
        MergeCase{"FullWindowForgetsTheOldest",
                  {{A, 1, 0, true}, {A, 2, 1, true}, {A, 3, 2, true}, {B, 1, 3, true}, {B, 3, 4, false}},
                  2}),
    [](const testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

TEST(MergeWindowTest, ForgetsWhatLeftTheWindow) {
  PathMergeWindow window(kWindowMS);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(window.admit(A, message(i), i * 20), PathMergeWindow::Verdict::first);
  EXPECT_EQ(window.held(), 51u);  // 0 ms … 1980 ms, window 1000 ms: 980 … 1980
  ASSERT_EQ(window.admit(A, message(100), 10000), PathMergeWindow::Verdict::first);
  EXPECT_EQ(window.held(), 1u);
}

// Messages that differ in one bit anywhere, or only in length, never share a
// key: a hash that skipped the tail or the length would merge two real
// messages and drop one.
TEST(MessageHashTest, OneBitOrOneByteApartIsAnotherKey) {
  for (const std::size_t size : {1316u, 1315u, 1313u, 188u, 7u}) {
    const std::vector<std::uint8_t> base = message(1, size);
    std::set<std::uint64_t> keys{receive::messageHash(base)};
    for (std::size_t byte = 0; byte < size; ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        std::vector<std::uint8_t> m = base;
        m[byte] ^= static_cast<std::uint8_t>(1u << bit);
        keys.insert(receive::messageHash(m));
      }
    }
    EXPECT_EQ(keys.size(), 1 + 8 * size) << size;
  }
  const std::vector<std::uint8_t> zeros(1316, 0);
  EXPECT_NE(receive::messageHash(zeros), receive::messageHash(std::span(zeros).first(1315)));
}

}  // namespace
