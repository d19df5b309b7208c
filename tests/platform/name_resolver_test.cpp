/*
 * Tests the path from host text to addresses: literals are parsed strictly into bytes and printed
 * back in canonical form, and a lookup turns a name or literal into a list without duplicates.
 * Number-like hosts that are not strict dotted decimal are refused by a form check, and the lookup
 * must give the same error as that check. Lookups also take a stop token, tried here stopped
 * beforehand and expiring while several threads look up at once. The name lookups use the system's
 * resolver, so "localhost" has to resolve to the IPv4 loopback address.
 */
#include "platform/name_resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/cancel.h"

namespace {

using platform::IpAddress;
using platform::parseIpAddress;

// One text with the exact bytes expected in network order: 4 for a dotted address, 16 for one with
// colons.
struct LiteralCase {
  const char* text;
  std::optional<std::vector<std::uint8_t>> bytes;  // nullopt: not an address
};

TEST(ParseIpAddress, ReadsLiteralsAndRejectsNearMisses) {
  // "::" fills up to eight groups: "2001:db8::8:800:200c:417a" writes six, so two zero groups,
  // bytes 4 to 7, are put in. A dotted tail counts as two groups, so six may stand before it and a
  // seventh makes the text invalid.
  const LiteralCase cases[] = {
      {"127.0.0.1", std::vector<std::uint8_t>{127, 0, 0, 1}},
      {"255.255.255.255", std::vector<std::uint8_t>{255, 255, 255, 255}},
      {"0.0.0.0", std::vector<std::uint8_t>{0, 0, 0, 0}},
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"01.2.3.4", std::nullopt},  // leading zero: neither octal nor decimal
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1..2.3", std::nullopt},
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"::1", std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::", std::vector<std::uint8_t>(16, 0)},
      {"::ffff:10.1.2.3", std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}},
      {"::FFFF:0a01:0203", std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}},
      {"2001:db8::8:800:200c:417a",
       std::vector<std::uint8_t>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0x08, 0x08, 0, 0x20, 0x0c, 0x41, 0x7a}},
      {"1:2:3:4:5:6:7:8",
       std::vector<std::uint8_t>{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"1:2:3:4:5:6:7::", std::vector<std::uint8_t>{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
      {"1:2:3:4:5:6:7:8::", std::nullopt},  // "::" must stand for at least one group
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::", std::nullopt},
      {"1:", std::nullopt},
      {":1::", std::nullopt},
      {"::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {"1:2:3:4:5:6:1.2.3.4",
       std::vector<std::uint8_t>{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = parseIpAddress(c.text);
    ASSERT_EQ(ip.has_value(), c.bytes.has_value());
    if (!ip) continue;
    // The size must be asserted first, because std::equal takes its length from the expected bytes
    // alone and would not notice a longer result.
    ASSERT_EQ(ip->size, c.bytes->size());
    EXPECT_TRUE(std::equal(c.bytes->begin(), c.bytes->end(), ip->bytes.begin()));
  }
}

TEST(IpAddress, ReducesOnlyTheMappedFormToIPv4AndPrintsCanonically) {
  // Reading toV4 straight from the parse result relies on these literals being valid; the test
  // above covers whether texts parse.
  EXPECT_EQ(parseIpAddress("::ffff:1.2.3.4")->toV4(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(parseIpAddress("9.8.7.6")->toV4(), (std::array<std::uint8_t, 4>{9, 8, 7, 6}));
  EXPECT_FALSE(parseIpAddress("::1")->toV4());
  EXPECT_FALSE(parseIpAddress("::102:304")->toV4());         // IPv4-compatible, not mapped
  // One bit away from the mapped prefix, with fffe where ffff is required, so it must stay IPv6.
  EXPECT_FALSE(parseIpAddress("0:0:0:0:0:fffe:102:304")->toV4());

  // These are already canonical and must come back unchanged. In "1:0:0:2::3" the "::" stands for
  // the run of three zero groups, while the shorter run of two is written out.
  for (const char* text : {"1.2.3.4", "::1", "2001:db8::1", "::ffff:1.2.3.4", "1:0:0:2::3", "fe80::"}) {
    EXPECT_EQ(parseIpAddress(text)->text(), text);
  }
  // Here the two zero runs are equally long, so the first is shortened. Leading zeros go and
  // letters become lower case.
  EXPECT_EQ(parseIpAddress("2001:0DB8:0:0:1:0:0:1")->text(), "2001:db8::1:0:0:1");
}

TEST(LookupHostAddresses, FindsLoopbackNamesAndLiterals) {
  auto localhost = platform::lookupHostAddresses("localhost", {});
  ASSERT_TRUE(localhost) << localhost.error().text;
  // The system may list other addresses for the name too, such as the IPv6 loopback, so this looks
  // for one entry and does not compare the whole list.
  EXPECT_NE(std::find(localhost->begin(), localhost->end(), IpAddress::v4(127, 0, 0, 1)), localhost->end());
  // Every address once, although the system lists one per socket type.
  for (size_t i = 0; i < localhost->size(); ++i)
    for (size_t j = i + 1; j < localhost->size(); ++j) EXPECT_NE((*localhost)[i], (*localhost)[j]);

  auto v4 = platform::lookupHostAddresses("127.0.0.9", {});
  ASSERT_TRUE(v4) << v4.error().text;
  EXPECT_EQ(*v4, std::vector<IpAddress>{IpAddress::v4(127, 0, 0, 9)});

  auto v6 = platform::lookupHostAddresses("::1", {});
  ASSERT_TRUE(v6) << v6.error().text;
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_TRUE((*v6)[0].isV6());
}

// Resolvers read a numeric last label with inet_aton's rules: "010" is
// octal 8, "0x7f" hexadecimal, "127.1" is 127.0.0.1. Such a host is refused
// before any lookup, and never tried as a name either.
TEST(LookupHostAddresses, RefusesIPv4NumbersThatAreNotStrictDottedDecimal) {
  const struct {
    const char* host;
    bool numeric;  // looksLikeIPv4Number
  } loose[] = {
      {"127.000.000.010", true}, {"192.168.001.010", true}, {"0177.0.0.1", true}, {"0x7f.0.0.1", true},
      {"127.1", true},           {"2130706433", true},      {"0x7f000001", true}, {"127.0.0.1.", true},
      {"1.2.3.4.5", true},       {"256.0.0.1", true},       {"localhost.0X1F", true},
  };
  // The last label decides: "localhost.0X1F" counts as a number for its hexadecimal ending,
  // although it starts with a name.
  for (const auto& c : loose) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(platform::looksLikeIPv4Number(c.host), c.numeric);
    const auto form = platform::checkIPv4Form(c.host);
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().text, std::string("endereço IPv4 inválido: ") + c.host +
                                     " (use quatro números de 0 a 255 separados por ponto, sem zeros à esquerda)");
    const auto r = platform::lookupHostAddresses(c.host, {});
    ASSERT_FALSE(r) << r->size();
    // The same text as the form check gives shows that the lookup stopped there, and that the
    // error did not come from the system's resolver.
    EXPECT_EQ(r.error().text, form.error().text);
  }
  // Names and strict literals pass the check untouched.
  for (const char* host : {"localhost", "127.0.0.10", "0.0.0.0", "audio.example.net", "a1.b2c", "::ffff:1.2.3.4",
                           "::1", "x0x7f"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(platform::checkIPv4Form(host));
  }
  EXPECT_FALSE(platform::looksLikeIPv4Number("audio.example.net"));
  EXPECT_FALSE(platform::looksLikeIPv4Number("::ffff:1.2.3.4"));
  // Looking like a number is not a reason for refusal by itself: this host passed the form check
  // above because it is strict dotted decimal.
  EXPECT_TRUE(platform::looksLikeIPv4Number("127.0.0.10"));
  auto strict = platform::lookupHostAddresses("127.0.0.10", {});
  ASSERT_TRUE(strict) << strict.error().text;
  EXPECT_EQ(*strict, std::vector<IpAddress>{IpAddress::v4(127, 0, 0, 10)});
}

TEST(LookupHostAddresses, ReportsUnknownNamesAndStoppedTokens) {
  // The top-level name "invalid" is reserved and never registered, so the failure does not depend
  // on which names happen to exist.
  auto missing = platform::lookupHostAddresses("sonvale-nao-existe.invalid", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("sonvale-nao-existe.invalid"), std::string::npos) << missing.error().text;

  std::stop_source stopped;
  // Stopped before the call, so even a name that would resolve has to give the cancellation error.
  stopped.request_stop();
  auto r = platform::lookupHostAddresses("localhost", stopped.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, base::cancelledError().text);
}

TEST(LookupHostAddresses, ManyConcurrentLookupsThatAreCancelledMidwayLeaveNothingBehind) {
  // Lookups abandoned at random moments must neither crash nor leak (the
  // sanitizers watch); the ones that finish must be right.
  std::vector<std::jthread> workers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop goes on changing it while the worker runs.
    workers.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        // The limits run from 0 to 950 microseconds in steps of 50; t = 1 and i = 3 give 22 % 20 =
        // 2, so 100. As 7 and 20 share no factor, 20 successive values of i reach every step,
        // which spreads the expiry over different stages of a lookup.
        base::CancelSource op(std::chrono::microseconds(50 * ((i * 7 + t) % 20)));
        auto r = platform::lookupHostAddresses("localhost", op.token());
        if (r) {
          EXPECT_NE(std::find(r->begin(), r->end(), IpAddress::v4(127, 0, 0, 1)), r->end());
        } else {
          // Whether a lookup finishes before its limit depends on timing, so both outcomes are
          // accepted, but no failure other than a stop or a deadline is.
          EXPECT_TRUE(r.error() == base::deadlineError() || r.error() == base::cancelledError()) << r.error().text;
        }
      }
    });
  }
}

}  // namespace
