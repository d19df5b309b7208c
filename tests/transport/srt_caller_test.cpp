// The SRT caller's option table and how it words a refused connection.
#include "transport/srt_caller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool sameOption(const transport::SrtOption& a, const transport::SrtOption& b) {
  return a.option == b.option && a.value == b.value;
}

// An encrypted link adds the key length after the options every link has,
// in either direction; an unencrypted one's table is as it always was.
TEST(SrtCallerOptions, AKeyLengthFollowsTheLinkOptions) {
  for (const auto direction : {transport::SrtDirection::sending, transport::SrtDirection::receiving}) {
    const auto plain = transport::srtCallerOptions(direction, core::Latency());
    for (const int64_t bytes : {16, 24, 32}) {
      const auto withKey = transport::srtCallerOptions(direction, core::Latency(), core::KeyLength::fromBytes(bytes));
      ASSERT_EQ(withKey.size(), plain.size() + 1);
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), withKey.begin(), sameOption));
      EXPECT_EQ(withKey.back().option, transport::kSrtoPbKeyLen);
      EXPECT_EQ(withKey.back().value, bytes);
    }
    for (const auto& o : plain) EXPECT_NE(o.option, transport::kSrtoPbKeyLen);
  }
}

// libsrt's reject reasons: the two about encryption get their cause after
// the link's own text ("unsecure" read by whether this side had a
// passphrase); any other refusal is the link's text alone.
TEST(SrtConnectFailure, EncryptionCausesAreNamed) {
  struct Case {
    int reason;
    bool encrypted;
    std::string want;
  };
  const std::string base = "falha ao conectar";
  const std::vector<Case> cases = {
      {transport::kSrtRejBadSecret, true, base + ": " + core::kWrongPassphraseText},
      {transport::kSrtRejUnsecure, false, base + ": " + core::kPassphraseRequiredText},
      {transport::kSrtRejUnsecure, true, base + ": " + core::kPassphraseUnexpectedText},
      {0, true, base},   // unknown
      {2, false, base},  // the peer refused (the relay's own refusals)
      {16, true, base},  // time-out
  };
  for (const auto& c : cases) {
    const std::string text = transport::srtConnectFailure(base.c_str(), c.reason, c.encrypted);
    EXPECT_EQ(text, c.want) << c.reason;
    EXPECT_EQ(core::isLinkSecretRefusal(text), text != base) << text;
  }
}

}  // namespace

namespace {

// Each path's record stands on its own: publishing one path leaves the
// other's, the order is path A's first whatever the order of writing, a
// sample past its freshness is left out while the path's counts stay, and
// clear() empties the link (one path again).
TEST(LinkPathStats, PathsAreKeptApartAndSamplesExpire) {
  transport::LinkPathStats stats;
  EXPECT_TRUE(stats.snapshot().empty());

  core::PathSnapshot b{.path = core::PathId::a, .up = false, .downSinceMS = 900, .packetsFirst = 7};
  b.srt = core::SrtStats{.takenMS = 1000, .rttMS = 40};
  stats.publish(core::PathId::b, b);  // the path given wins over the record's own field
  core::PathSnapshot a{.up = true, .packetsFirst = 5};
  a.srt = core::SrtStats{.takenMS = 5000, .rttMS = 12};
  stats.publish(core::PathId::a, a);

  const auto fresh = stats.snapshot(5000);
  ASSERT_EQ(fresh.size(), 2U);
  EXPECT_EQ(fresh[0].path, core::PathId::a);
  EXPECT_TRUE(fresh[0].up);
  EXPECT_EQ(fresh[0].srt->rttMS, 12);
  EXPECT_EQ(fresh[1].path, core::PathId::b);
  EXPECT_FALSE(fresh[1].up);
  EXPECT_EQ(fresh[1].downSinceMS, 900);
  EXPECT_EQ(fresh[1].packetsFirst, 7);
  EXPECT_FALSE(fresh[1].srt) << "taken 4 s before";

  a.packetsFirst = 6;
  stats.publish(core::PathId::a, a);
  EXPECT_EQ(stats.snapshot(5000)[0].packetsFirst, 6);
  EXPECT_EQ(stats.snapshot(5000 + transport::kSrtStatsFreshMS + 1)[0].srt, std::nullopt);
  EXPECT_EQ(stats.snapshot(5000 + transport::kSrtStatsFreshMS + 1)[0].packetsFirst, 6);

  stats.clear();
  EXPECT_TRUE(stats.snapshot(5000).empty());
}

}  // namespace
