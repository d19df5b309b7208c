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
