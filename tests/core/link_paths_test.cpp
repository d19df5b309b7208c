// The two paths' naming rules: the stream ID each path publishes and reads,
// the local source address a path may leave from, and the log lines of a
// path that goes and comes back.
#include "core/link_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "core/link_values.h"
#include "support/test_folder.h"

namespace {

// Path A is the link's ID as it always was; path B's carries the suffix and
// stays a valid stream ID, so any relay routes it; an ID with no room for
// the suffix has no path B (refused, never cut short into another link's ID).
TEST(PathStreamID, PathBHasTheSuffixWithinTheIDRules) {
  const std::string longest(core::kMaxPathBLinkIDBytes, 'x');
  const std::string tooLong(core::kMaxPathBLinkIDBytes + 1, 'x');
  const struct {
    core::PathId path;
    std::string id;
    std::string want;  // empty: refused
  } cases[] = {
      {core::PathId::a, "estudio", "estudio"},
      {core::PathId::b, "estudio", "estudio_b"},
      {core::PathId::b, "a.b-c_d", "a.b-c_d_b"},
      {core::PathId::a, tooLong, tooLong},
      {core::PathId::b, longest, longest + "_b"},
      {core::PathId::b, tooLong, ""},
      {core::PathId::b, std::string(core::StreamId::kMaxBytes, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(core::pathName(c.path)) + " " + std::to_string(c.id.size()));
    const auto got = core::pathStreamID(c.path, c.id);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, core::kPathBIDTooLongText);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(core::StreamId::from(*got)) << *got;
  }
  EXPECT_EQ(core::kMaxPathBLinkIDBytes, 98U);
}

TEST(SourceAddress, StrictDottedIPv4OrNone) {
  using Bytes = std::array<std::uint8_t, 4>;
  const auto none = core::parseSourceAddress("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  const auto ok = core::parseSourceAddress("192.168.0.10");
  ASSERT_TRUE(ok && ok->has_value());
  EXPECT_EQ(**ok, (Bytes{192, 168, 0, 10}));
  for (const char* bad : {"localhost", "::1", "::ffff:10.0.0.1", "10.0.0", "10.0.0.256", "010.0.0.1", "10.0.0.1:5000",
                          " 10.0.0.1", "10.0.0.1/24"}) {
    const auto got = core::parseSourceAddress(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text, core::kInvalidSourceAddressText) << bad;
    EXPECT_FALSE(core::checkSourceAddress(bad)) << bad;
  }
}

TEST(PathLogLines, NameThePathAndTheTimeDown) {
  EXPECT_EQ(core::pathDownLine(core::PathId::b, "falha ao conectar"), "caminho B fora do ar: falha ao conectar");
  EXPECT_EQ(core::pathBackLine(core::PathId::a, 12400), "caminho A restabelecido após 12 s");
  EXPECT_EQ(core::pathBackLine(core::PathId::b, 3600), "caminho B restabelecido após 4 s");
}

// A path's outages as the log tells them, on a clock the test moves: a blink
// of 3 s or less says nothing, a longer outage one line when the first
// failure past 3 s comes (however many failures follow) and one when the
// path returns, and the next outage counts from its own start.
class PathOutageLogTest : public fixture::FolderTest<> {};

TEST_F(PathOutageLogTest, OneLineWhenItGoesAndOneWhenItReturns) {
  core::PathOutageLog log(dir_, "Envio Opus nativo", core::PathId::b);
  const auto text = [&] { return fixture::readFile(dir_ / "divadir.log"); };
  EXPECT_EQ(log.downSinceMS(), 0);
  log.down(10'000, "falha ao conectar");
  log.down(13'000, "falha ao conectar");
  EXPECT_EQ(log.downSinceMS(), 10'000);
  log.up(13'100);  // a blink
  EXPECT_EQ(log.downSinceMS(), 0);
  EXPECT_EQ(fixture::countOf(text(), "caminho B"), 0U) << text();

  log.down(20'000, "falha no envio de áudio");
  log.down(23'001, "falha ao conectar");
  log.down(26'000, "falha ao conectar");
  log.down(29'000, "falha ao conectar");
  log.up(31'600);
  log.down(40'000, "falha ao conectar");
  log.down(42'000, "falha ao conectar");  // 2 s into the next outage
  const std::string t = text();
  EXPECT_EQ(fixture::countOf(t, "caminho B"), 2U) << t;
  EXPECT_EQ(fixture::countOf(t, "Envio Opus nativo: caminho B fora do ar: falha ao conectar\n"), 1U) << t;
  EXPECT_EQ(fixture::countOf(t, "Envio Opus nativo: caminho B restabelecido após 12 s\n"), 1U) << t;
  EXPECT_LT(t.find("fora do ar"), t.find("restabelecido"));
}

}  // namespace
