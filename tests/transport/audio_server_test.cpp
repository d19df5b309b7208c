/*
 * Exercises AudioServer from the SRT address it builds to the race in which the system resolver
 * and a DNS-over-HTTPS query compete to supply an IPv4 address. The race tests inject two scripted
 * lookups as callables, start resolveAudioServer, then read the scripts' counters and the server's
 * cache expiry to learn who ran, who was stopped and whose lifetime was kept. Later tests drop the
 * scripts and use the real lookups, with a local TLS server playing the resolver. Many checks are
 * time windows, so the delays in the tables only make sense next to the system's head start and
 * the 2 s limit.
 */
#include "transport/audio_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/cancel.h"
#include "support/https_server.h"

// Designated initialisers that leave members at their defaults are the
// point of the option structs; GCC 12 warns about them all the same.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using platform::IpAddress;
using transport::AudioServer;
using transport::AudioServerSettings;
using transport::DohAddress;
using transport::IPv4;
using Clock = std::chrono::steady_clock;

// The resolver address is a loopback port, so a server built from these settings sends no query
// off the machine even if its real DNS-over-HTTPS lookup runs.
AudioServerSettings testSettings(std::string host = "servidor.teste") {
  AudioServerSettings s;
  s.host = std::move(host);
  s.dohResolver = "127.0.0.1:1";
  return s;
}

// ---- srtSenderURL ----------------------------------------------------------

TEST(SrtSenderURL, GivesTheLatencyInMicrosecondsAfterNormalising) {
  const AudioServer server(testSettings("audio.exemplo.com.br"));
  // Values from 1 to 10000 ms are kept and multiplied by 1000, so 2500 becomes 2500000. Anything
  // outside that range falls back to 300 ms instead of being clamped to the nearest end: 10001
  // gives 300000, not 10000000.
  const std::pair<std::int64_t, const char*> cases[] = {
      {300, "300000"},   {1, "1000"},         {10000, "10000000"}, {0, "300000"},
      {-5, "300000"},    {10001, "300000"},   {2500, "2500000"},
  };
  for (const auto& [ms, micros] : cases) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(server.srtSenderURL(core::Latency::orDefault(ms)),
              std::string("srt://audio.exemplo.com.br:8890?mode=caller&transtype=live&latency=") + micros);
  }
}

// An IPv6 literal is bracketed, or FFmpeg would read its last group as the port.
TEST(SrtSenderURL, BracketsAnIPv6Literal) {
  const AudioServer server(testSettings("2001:db8::7"));
  // A default-constructed Latency carries the same 300 ms that orDefault falls back to, hence
  // 300000 here.
  EXPECT_EQ(server.srtSenderURL(core::Latency()), "srt://[2001:db8::7]:8890?mode=caller&transtype=live&latency=300000");
}

// Encoding works byte by byte with upper-case hex, so the two UTF-8 bytes of one accented letter
// become two escapes, %C3%A9. The percent sign is itself escaped to %25, otherwise text that
// already looks like an escape would change meaning when decoded.
TEST(UrlComponent, EncodesEverythingButTheUnreservedBytes) {
  EXPECT_EQ(transport::urlComponent("audio.teste-1_~"), "audio.teste-1_~");
  EXPECT_EQ(transport::urlComponent("x&type=AAAA"), "x%26type%3DAAAA");
  EXPECT_EQ(transport::urlComponent("::1"), "%3A%3A1");
  EXPECT_EQ(transport::urlComponent("a b/?#%\xC3\xA9"), "a%20b%2F%3F%23%25%C3%A9");
}

// ---- DNS-over-HTTPS replies ------------------------------------------------

struct ReplyCase {
  // Shown by SCOPED_TRACE, so a failure inside the shared loop names its row.
  const char* what;
  std::string body;
  std::optional<IPv4> ip;  // nullopt: an error
  // Compared only when ip is set; the error rows leave it at 0 or fill it in merely to reach the
  // next member.
  std::int64_t ttl = 0;
  const char* error = nullptr;  // exact text, or nullptr for "a decoding error"
};

TEST(DecodeDohReply, TakesTheFirstUsableARecordAndClampsItsTTL) {
  const ReplyCase cases[] = {
      {"plain A", R"({"Status":0,"Answer":[{"name":"x","type":1,"TTL":30,"data":"10.1.2.3"}]})",
       IPv4{10, 1, 2, 3}, 30},
      {"CNAME first", R"({"Status":0,"Answer":[{"type":5,"TTL":9,"data":"y.exemplo."},{"type":1,"TTL":20,"data":"10.0.0.2"}]})",
       IPv4{10, 0, 0, 2}, 20},
      {"names in any case", R"({"status":0,"ANSWER":[{"Type":1,"ttl":7,"DATA":"10.0.0.3"}]})", IPv4{10, 0, 0, 3}, 7},
      {"TTL 3600 held to 60 s", R"({"Status":0,"Answer":[{"type":1,"TTL":3600,"data":"10.0.0.4"}]})",
       IPv4{10, 0, 0, 4}, 60},
      {"TTL -5 held to 0 s", R"({"Status":0,"Answer":[{"type":1,"TTL":-5,"data":"10.0.0.5"}]})", IPv4{10, 0, 0, 5}, 0},
      {"huge TTL", R"({"Status":0,"Answer":[{"type":1,"TTL":9223372036854775807,"data":"10.0.0.6"}]})",
       IPv4{10, 0, 0, 6}, 60},
      {"mapped IPv6 form", R"({"Status":0,"Answer":[{"type":1,"TTL":5,"data":"::ffff:10.0.0.7"}]})",
       IPv4{10, 0, 0, 7}, 5},
      {"unreadable data skipped", R"({"Status":0,"Answer":[{"type":1,"data":"010.0.0.1"},{"type":1,"TTL":1,"data":"10.0.0.8"}]})",
       IPv4{10, 0, 0, 8}, 1},
      {"other members ignored", R"({"TC":false,"Question":[{"name":"x","type":1}],"Status":0,"Answer":[{"type":1,"TTL":2,"data":"10.0.0.9","extra":[1,2]}]})",
       IPv4{10, 0, 0, 9}, 2},
      {"only what follows the object is ignored", R"({"Status":0,"Answer":[{"type":1,"TTL":2,"data":"10.0.0.10"}]} lixo)",
       IPv4{10, 0, 0, 10}, 2},
      {"a later spelling wins", R"({"Status":2,"status":0,"Answer":[{"type":1,"TTL":2,"data":"10.0.0.11"}]})",
       IPv4{10, 0, 0, 11}, 2},
      {"non-zero Status", R"({"Status":3,"Answer":[{"type":1,"TTL":2,"data":"10.0.0.1"}]})", std::nullopt, 0,
       transport::kDohNoAddressText},
      {"IPv6 only", R"({"Status":0,"Answer":[{"type":28,"TTL":2,"data":"2001:db8::1"}]})", std::nullopt, 0,
       transport::kDohNoAddressText},
      {"IPv6 text in an A record", R"({"Status":0,"Answer":[{"type":1,"TTL":2,"data":"2001:db8::1"}]})",
       std::nullopt, 0, transport::kDohNoAddressText},
      {"no Answer", R"({"Status":0})", std::nullopt, 0, transport::kDohNoAddressText},
      {"null Answer", R"({"Status":0,"Answer":null})", std::nullopt, 0, transport::kDohNoAddressText},
      {"null document", "null", std::nullopt, 0, transport::kDohNoAddressText},
      {"malformed", R"({"Status":0,"Answer":[)", std::nullopt},
      {"empty body", "", std::nullopt},
      {"Status as text", R"({"Status":"0","Answer":[]})", std::nullopt},
      {"TTL with a fraction", R"({"Status":0,"Answer":[{"type":1,"TTL":1.5,"data":"10.0.0.1"}]})", std::nullopt},
      {"data as a number", R"({"Status":0,"Answer":[{"type":1,"TTL":1,"data":167772161}]})", std::nullopt},
      {"Answer as an object", R"({"Status":0,"Answer":{"type":1}})", std::nullopt},
      {"record as a text", R"({"Status":0,"Answer":["10.0.0.1"]})", std::nullopt},
      {"array document", R"([{"Status":0}])", std::nullopt},
      {"TTL beyond 64 bits", R"({"Status":0,"Answer":[{"type":1,"TTL":18446744073709551615,"data":"10.0.0.1"}]})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Decoding needs no server object or network, so each row feeds the body in directly.
    auto r = transport::decodeDohReply(c.body);
    if (c.ip) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->ip, *c.ip);
      EXPECT_EQ(r->ttl, std::chrono::seconds(c.ttl));
    } else {
      ASSERT_FALSE(r);
      if (c.error) {
        EXPECT_EQ(r.error().text, c.error);
      } else {
        // A decoding error must stay distinguishable from a readable reply without an address, so
        // its text has to differ from that constant and must not be empty.
        EXPECT_NE(r.error().text, transport::kDohNoAddressText);
        EXPECT_FALSE(r.error().text.empty());
      }
    }
  }
}

// ---- the race, with lookups we time ourselves ------------------------------

// A stand-in lookup: waits `delay` (cut short by the token, unless told to
// ignore it), then answers. Counts its calls and whether it saw its token end.
template <class T>
struct Scripted {
  // delay, ignoresToken, result and t0 are plain members: set them only while no lookup is
  // running, because the race may read them from another thread.
  std::chrono::milliseconds delay{0};
  bool ignoresToken = false;
  std::function<base::Result<T>()> result;
  // The counters are atomic since the lookup may run on a thread of the race while the test reads
  // them. The atomics also make the struct non-copyable, which is why the tests hold it in a
  // shared_ptr and pass a small lambda that captures the pointer: std::function needs a copyable
  // target, and every copy must update the same counters.
  std::atomic<int> calls{0};
  std::atomic<bool> sawStop{false};
  // Stays at -1 until the first call; a later call overwrites it, so it describes the latest one.
  std::atomic<std::int64_t> startedAfterMs{-1};
  Clock::time_point t0 = Clock::now();

  // Returns the scripted result after the delay, or the token's own error if the stop comes first.
  // Passing that error on lets a test tell a cancelled lookup from one whose script says it fails.
  base::Result<T> operator()(std::stop_token token) {
    ++calls;
    startedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // Plays a resolver call that cannot be interrupted: the full delay passes and an answer is
    // produced even after a stop request.
    if (ignoresToken) {
      std::this_thread::sleep_for(delay);
    } else if (!base::sleepFor(token, delay)) {
      sawStop = true;
      return std::unexpected(base::stopError(token));
    }
    return result();
  }
};

using SystemScript = Scripted<std::vector<IpAddress>>;
using DohScript = Scripted<DohAddress>;

// The list is captured by value and copied into a new result on each call, so one script can
// answer several resolves.
std::function<base::Result<std::vector<IpAddress>>()> addresses(std::vector<IpAddress> list) {
  return [list] { return base::Result<std::vector<IpAddress>>(list); };
}
std::function<base::Result<DohAddress>()> dohAnswer(IPv4 ip, std::chrono::seconds ttl) {
  return [ip, ttl] { return base::Result<DohAddress>(DohAddress{ip, ttl}); };
}
template <class T>
std::function<base::Result<T>()> failure(const char* text) {
  // Only the pointer is captured, so the text must outlive the returned function; the callers pass
  // string literals.
  return [text] { return base::Result<T>(base::fail(text)); };
}

// Far longer than any time bound in these tests, so a lookup with this delay can end in time only
// through its token. The race test also compares against it to pick out the row whose system
// lookup must have been stopped.
constexpr auto kForever = std::chrono::milliseconds(60000);

// One run of the race: how long each lookup takes, what it answers, and what the caller and the
// cache must show afterwards.
struct RaceCase {
  const char* what;
  std::chrono::milliseconds systemDelay;
  std::function<base::Result<std::vector<IpAddress>>()> system;
  std::chrono::milliseconds dohDelay;
  std::function<base::Result<DohAddress>()> doh;
  std::optional<IPv4> expectIp;
  const char* expectError;          // when no address
  bool dohCalled;
  // 60 s when the system wins, since its answer carries no TTL here; the reply's own TTL when
  // DNS-over-HTTPS wins; unused in rows that expect an error.
  std::chrono::seconds cacheFor;    // the expiry the winner sets
};

// The two addresses differ, so the result alone shows who won. The system lookup starts first and
// DNS-over-HTTPS only after a head start, which is why a system answer at 50 ms leaves the second
// lookup uncalled. A failed or unusable answer does not end the race: with DNS-over-HTTPS failing
// at once and the system answering at 600 ms, the caller still gets the system's address. Only
// when both have failed does kNoServerAddressText come back.
TEST(ResolveAudioServer, FirstUsableAnswerWinsTheRace) {
  const IPv4 sys{10, 9, 0, 1};
  const IPv4 doh{10, 9, 0, 2};
  const RaceCase cases[] = {
      {"system answers in 50 ms: no DNS-over-HTTPS request", 50ms, addresses({IpAddress::v4(10, 9, 0, 1)}), 0ms,
       dohAnswer(doh, 30s), sys, nullptr, false, 60s},
      {"mapped IPv6 counts as IPv4", 10ms,
       addresses({IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 9, 0, 1})}), 0ms, dohAnswer(doh, 30s),
       sys, nullptr, false, 60s},
      {"first IPv4 in the system's order", 0ms,
       addresses({*platform::parseIpAddress("2001:db8::5"), IpAddress::v4(10, 9, 0, 1), IpAddress::v4(10, 9, 0, 7)}),
       0ms, dohAnswer(doh, 30s), sys, nullptr, false, 60s},
      {"IPv6 only: DNS-over-HTTPS decides", 0ms, addresses({*platform::parseIpAddress("2001:db8::5")}), 0ms,
       dohAnswer(doh, 30s), doh, nullptr, true, 30s},
      {"system fails: DNS-over-HTTPS decides", 0ms, failure<std::vector<IpAddress>>("sem DNS"), 100ms,
       dohAnswer(doh, 12s), doh, nullptr, true, 12s},
      {"slow system loses to DNS-over-HTTPS and is stopped", kForever, addresses({IpAddress::v4(10, 9, 0, 1)}), 50ms,
       dohAnswer(doh, 45s), doh, nullptr, true, 45s},
      {"DNS-over-HTTPS fails, slower system still wins", 600ms, addresses({IpAddress::v4(10, 9, 0, 1)}), 0ms,
       failure<DohAddress>("consulta de endereço indisponível"), sys, nullptr, true, 60s},
      {"both without an address", 0ms, addresses({}), 0ms, failure<DohAddress>("servidor de áudio sem endereço disponível"),
       std::nullopt, transport::kNoServerAddressText, true, 0s},
      {"both fail", 20ms, failure<std::vector<IpAddress>>("sem DNS"), 0ms, failure<DohAddress>("recusado"),
       std::nullopt, transport::kNoServerAddressText, true, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto system = std::make_shared<SystemScript>();
    system->delay = c.systemDelay;
    system->result = c.system;
    auto dohLookup = std::make_shared<DohScript>();
    dohLookup->delay = c.dohDelay;
    dohLookup->result = c.doh;
    // The lambdas share ownership of the scripts with the test, so the counters can still be read
    // after the race and the scripts live as long as the server may call them.
    AudioServer server(testSettings(), [system](std::stop_token t) { return (*system)(t); },
                       [dohLookup](std::stop_token t) { return (*dohLookup)(t); });

    const auto start = Clock::now();
    // Both scripts measure from the same instant as the call, so startedAfterMs is the time since
    // resolveAudioServer was entered and not since the script was built.
    system->t0 = dohLookup->t0 = start;
    auto r = server.resolveAudioServer({});
    const auto took = Clock::now() - start;
    // The expiry was set before this instant, so it can be at most returned plus the lifetime.
    // That makes it an upper bound needing no tolerance.
    const auto returned = Clock::now();

    if (c.expectIp) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, *c.expectIp);
      // The winner's TTL sets the cache, never the loser's.
      const auto expiry = server.cache().expiry();
      // The 2 s window is narrow enough to tell the lifetimes apart. With a 45 s reply winning,
      // the expiry must lie between 43 and 45 s ahead, so the system's 60 s would fail the check.
      EXPECT_GT(expiry, returned + c.cacheFor - 2s);
      EXPECT_LE(expiry, returned + c.cacheFor);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.expectError);
      EXPECT_LT(server.cache().expiry(), start);  // nothing cached
    }
    // The system is asked exactly once in each row, whoever wins: a failed lookup is not repeated
    // within one resolve.
    EXPECT_EQ(system->calls.load(), 1);
    EXPECT_EQ(dohLookup->calls.load(), c.dohCalled ? 1 : 0);
    if (c.dohCalled) {
      // Also holds for the rows whose system lookup fails at 0 ms, so an early failure does not
      // shorten the head start.
      EXPECT_GE(dohLookup->startedAfterMs.load(), 190);  // the system's head start
    }
    if (c.systemDelay == kForever) {
      // Reading the flag right after the call relies on resolveAudioServer having let the stopped
      // lookup finish before it returned.
      EXPECT_TRUE(system->sawStop.load());
    }
    // Just above the 2 s limit of the race and far below kForever, so waiting for a loser's full
    // delay would fail here.
    EXPECT_LT(took, 2500ms);
  }
}

// Counts lookups to see whether the cache was used: a call answered from the cache leaves both
// counters alone, while one that finds it expired runs the race again.
TEST(ResolveAudioServer, ReusesTheCachedAddressUntilItExpires) {
  auto system = std::make_shared<SystemScript>();
  system->result = addresses({IpAddress::v4(10, 1, 1, 1)});
  auto doh = std::make_shared<DohScript>();
  // TTL 0 makes the entry expire at the moment it is stored, so the address serves the call that
  // fetched it and no later one.
  doh->result = dohAnswer({10, 2, 2, 2}, 0s);
  AudioServer server(testSettings(), [system](std::stop_token t) { return (*system)(t); },
                     [doh](std::stop_token t) { return (*doh)(t); });

  ASSERT_EQ(server.resolveAudioServer({}).value(), (IPv4{10, 1, 1, 1}));
  ASSERT_EQ(server.resolveAudioServer({}).value(), (IPv4{10, 1, 1, 1}));
  EXPECT_EQ(system->calls.load(), 1);  // the second call did no lookup

  // A DNS-over-HTTPS answer with TTL 0 is used once and not kept.
  server.cache().put({10, 1, 1, 1}, Clock::now());  // expired now
  // With an empty system answer, each further resolve has to go on to DNS-over-HTTPS, which shows
  // in both counters.
  system->result = addresses({});
  ASSERT_EQ(server.resolveAudioServer({}).value(), (IPv4{10, 2, 2, 2}));
  ASSERT_EQ(server.resolveAudioServer({}).value(), (IPv4{10, 2, 2, 2}));
  // One lookup from the first resolve plus one for each of the two after the entry expired;
  // DNS-over-HTTPS ran only in those last two.
  EXPECT_EQ(system->calls.load(), 3);
  EXPECT_EQ(doh->calls.load(), 2);
}

// Neither lookup can finish by itself, so what ends the call is either the built-in limit or the
// caller's token, and the error must say which of the two it was.
TEST(ResolveAudioServer, GivesTheTokensErrorWhenNobodyAnswers) {
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> cancelAfter;  // nullopt: let the 2 s limit pass
    base::Error expected;
    // The call has to last at least atLeast and less than below: returning too early would mean
    // the limit was not applied, too late that the stop did not reach the lookups.
    std::chrono::milliseconds atLeast, below;
  };
  // The 300 ms before the cancel is longer than the system's head start, so both lookups are
  // already waiting when the stop comes. With a shorter time the second might never start, and the
  // sawStop check on it would fail.
  const Case cases[] = {
      {"the 2 s limit", std::nullopt, base::deadlineError(), 1900ms, 4s},
      {"the caller cancels", 300ms, base::cancelledError(), 250ms, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto system = std::make_shared<SystemScript>();
    system->delay = kForever;
    system->result = addresses({IpAddress::v4(10, 1, 1, 1)});
    auto doh = std::make_shared<DohScript>();
    doh->delay = kForever;
    doh->result = dohAnswer({10, 2, 2, 2}, 5s);
    AudioServer server(testSettings(), [system](std::stop_token t) { return (*system)(t); },
                       [doh](std::stop_token t) { return (*doh)(t); });

    std::stop_source caller;
    // Declared after the stop source it refers to, so it is destroyed, and thereby joined, first.
    // In the row without a cancel it stays empty and joins nothing.
    std::jthread canceller;
    if (c.cancelAfter) {
      canceller = std::jthread([&caller, d = *c.cancelAfter] {
        std::this_thread::sleep_for(d);
        caller.request_stop();
      });
    }
    const auto start = Clock::now();
    auto r = server.resolveAudioServer(caller.get_token());
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.expected.text);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    // Both tasks were told to stop and are gone by now.
    EXPECT_TRUE(system->sawStop.load());
    // True only if the lookup had started and its wait was cut short, so this covers the
    // DNS-over-HTTPS side of the race as well.
    EXPECT_TRUE(doh->sawStop.load());
  }
}

// The loser here cannot be cut short, unlike the stopped system lookup in the race table, so its
// valid answer does arrive and has to be ignored.
TEST(ResolveAudioServer, TheLosersLateAnswerIsDiscarded) {
  // The system resolver ignores its token and answers after the
  // DNS-over-HTTPS task has won: its address and its 60 s are dropped.
  auto system = std::make_shared<SystemScript>();
  system->delay = 500ms;
  system->ignoresToken = true;
  system->result = addresses({IpAddress::v4(10, 1, 1, 1)});
  auto doh = std::make_shared<DohScript>();
  doh->result = dohAnswer({10, 2, 2, 2}, 5s);
  AudioServer server(testSettings(), [system](std::stop_token t) { return (*system)(t); },
                     [doh](std::stop_token t) { return (*doh)(t); });
  auto r = server.resolveAudioServer({});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (IPv4{10, 2, 2, 2}));
  // Had the late system answer reached the cache, the expiry would lie near 60 s ahead instead of
  // within 5.
  EXPECT_LE(server.cache().expiry(), Clock::now() + 5s);
  // Asked again inside the 5 s lifetime, so the stored address is what comes back; a cache
  // overwritten by the loser would give 10.1.1.1.
  EXPECT_EQ(server.resolveAudioServer({}).value(), (IPv4{10, 2, 2, 2}));
}

// The number of system lookups is left unchecked, so the test does not settle whether overlapping
// callers share one lookup or run their own.
TEST(ResolveAudioServer, TwoConcurrentCallersBothGetAnAddress) {
  auto system = std::make_shared<SystemScript>();
  system->delay = 100ms;
  system->result = addresses({IpAddress::v4(10, 1, 1, 1)});
  auto doh = std::make_shared<DohScript>();
  doh->result = dohAnswer({10, 2, 2, 2}, 5s);
  AudioServer server(testSettings(), [system](std::stop_token t) { return (*system)(t); },
                     [doh](std::stop_token t) { return (*doh)(t); });
  base::Result<IPv4> a, b;
  {
    // Each thread writes its own result, and the closing brace joins both, so a and b are read
    // only after the writes are done.
    std::jthread first([&] { a = server.resolveAudioServer({}); });
    std::jthread second([&] { b = server.resolveAudioServer({}); });
  }
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (IPv4{10, 1, 1, 1}));
  EXPECT_EQ(*b, (IPv4{10, 1, 1, 1}));
  // The system's 100 ms lie inside the head start, so neither caller gets as far as
  // DNS-over-HTTPS.
  EXPECT_EQ(doh->calls.load(), 0);
}

// ---- the real lookups -------------------------------------------------------

TEST(LookupAudioServerIPv4, AsksTheSystemResolver) {
  struct Case {
    const char* host;
    std::optional<IPv4> ip;
    const char* error;  // exact text, or nullptr: the resolver's own error
  };
  // The ::1 row resolves but holds no IPv4 address, which has its own fixed text. Names under
  // .invalid are reserved never to exist, so the last row gets a resolver failure whose wording
  // varies by system; only the host name in it is checked.
  const Case cases[] = {
      {"localhost", IPv4{127, 0, 0, 1}, nullptr},
      {"127.0.0.3", IPv4{127, 0, 0, 3}, nullptr},
      {"::1", std::nullopt, transport::kNoIPv4Text},
      {"sonvale-nao-existe.invalid", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const AudioServer server(testSettings(c.host));
    auto r = server.lookupAudioServerIPv4({});
    if (c.ip) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, *c.ip);
    } else {
      ASSERT_FALSE(r);
      if (c.error)
        EXPECT_EQ(r.error().text, c.error);
      else
        EXPECT_NE(r.error().text.find(c.host), std::string::npos) << r.error().text;
    }
  }
}

#ifndef _WIN32
// The DNS-over-HTTPS path end to end, against a resolver of our own on a
// loopback address with its own certificate authority.
class DohServerTest : public ::testing::Test {
 protected:
  // The certificate names the loopback IP address because the client connects by address and
  // checks the certificate against it.
  void SetUp() override {
    auto s = testsupport::TestHttpServer::start({.address = "127.0.0.2", .tls = true,
                                                 .certificateNames = {"127.0.0.2"}},
                                                [this](const testsupport::ReceivedRequest& req) {
                                                  // The handler and answer() can run on different
                                                  // threads, so both take the lock before touching
                                                  // reply.
                                                  std::lock_guard lock(mu);
                                                  return reply(req);
                                                });
    ASSERT_TRUE(s) << s.error().text;
    server = std::move(*s);
  }

  // Call only after SetUp, since it reads the server's endpoint and CA file. Without that CA file
  // the client would refuse the test certificate.
  AudioServerSettings settings(std::string host) const {
    AudioServerSettings s;
    s.host = std::move(host);
    s.dohResolver = server->endpoint();
    s.dohExtraCaFile = server->caFile();
    return s;
  }

  // Replaces the reply for the requests that follow, so one server can serve several cases in
  // turn.
  void answer(testsupport::CannedResponse r) {
    std::lock_guard lock(mu);
    reply = [r](const testsupport::ReceivedRequest&) { return r; };
  }

  std::mutex mu;
  // Until a test calls answer(), each request gets status 500, so a forgotten reply shows up as a
  // failed lookup.
  std::function<testsupport::CannedResponse(const testsupport::ReceivedRequest&)> reply =
      [](const testsupport::ReceivedRequest&) { return testsupport::CannedResponse{.status = 500}; };
  // Declared last so that it is destroyed first: its handler uses mu and reply, which must still
  // exist while the server shuts down.
  std::unique_ptr<testsupport::TestHttpServer> server;
};

TEST_F(DohServerTest, AsksForTheARecordAndReadsTheReply) {
  answer({.status = 200,
          .headers = {{"Content-Type", "application/dns-json"}},
          .body = R"({"Status":0,"Answer":[{"name":"audio.teste.","type":5,"TTL":300,"data":"outro.teste."},)"
                  R"({"name":"outro.teste.","type":1,"TTL":3600,"data":"127.0.0.44"}]})"});
  const AudioServer resolver(settings("audio.teste"));
  auto r = resolver.lookupAudioServerHTTPS({});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->ip, (IPv4{127, 0, 0, 44}));
  EXPECT_EQ(r->ttl, 60s);

  // Exactly one request shows that the alias record in the reply was not followed by a second
  // query; the address came from the same answer.
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/dns-query?name=audio.teste&type=A");
  EXPECT_EQ(seen[0].header("Accept"), "application/dns-json");
}

// The query's name is one URL component whatever the host holds: a host
// that slipped past the checks cannot add a parameter of its own.
TEST_F(DohServerTest, TheNameIsEncodedAsOneComponent) {
  answer({.status = 200, .body = R"({"Status":0,"Answer":[{"type":1,"TTL":30,"data":"127.0.0.45"}]})"});
  const AudioServer resolver(settings("x&type=AAAA"));
  ASSERT_TRUE(resolver.lookupAudioServerHTTPS({}));
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  // Left unescaped, the host would have put type=AAAA ahead of the real type parameter.
  EXPECT_EQ(seen[0].target, "/dns-query?name=x%26type%3DAAAA&type=A");
}

TEST_F(DohServerTest, RejectsBadReplies) {
  // A complete, valid reply. Sent with status 404 it must still be refused, and followed by 100
  // KiB of newlines it must still be accepted.
  const std::string record = R"({"Status":0,"Answer":[{"type":1,"TTL":5,"data":"127.0.0.45"}]})";
  // 64 KiB of spaces inside the object: the first 64 KiB end mid-object.
  const std::string cut = R"({"Status":0,)" + std::string(64 * 1024, ' ') + R"("Answer":[]})";
  struct Case {
    const char* what;
    testsupport::CannedResponse reply;
    std::optional<IPv4> ip;
    const char* error;  // exact, or nullptr: a decoding error
  };
  // Read in full, the cut body would be well-formed JSON, so its decoding error shows that reading
  // stopped at the limit. The newline row also exceeds 64 KiB, but its object ends long before the
  // limit and decodes normally.
  const Case cases[] = {
      {"status 404", {.status = 404, .body = record}, std::nullopt, transport::kDohUnavailableText},
      {"status 204", {.status = 204}, std::nullopt, transport::kDohUnavailableText},
      {"malformed JSON", {.status = 200, .body = "{\"Status\":0,"}, std::nullopt, nullptr},
      {"cut at 64 KiB", {.status = 200, .body = cut}, std::nullopt, nullptr},
      {"object within 64 KiB, more after it", {.status = 200, .body = record + std::string(100 * 1024, '\n')},
       IPv4{127, 0, 0, 45}, nullptr},
      {"no A record", {.status = 200, .body = R"({"Status":0,"Answer":[{"type":28,"data":"::1"}]})"}, std::nullopt,
       transport::kDohNoAddressText},
  };
  const AudioServer resolver(settings("audio.teste"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.reply);
    auto r = resolver.lookupAudioServerHTTPS({});
    if (c.ip) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->ip, *c.ip);
    } else {
      ASSERT_FALSE(r);
      if (c.error)
        EXPECT_EQ(r.error().text, c.error);
      else
        EXPECT_EQ(r.error().text.rfind("resposta de endereço ilegível", 0), 0u) << r.error().text;
    }
  }
}

// Two failures below the HTTP reply, a timeout and a refused certificate, must reach the caller
// with their own text and not as kDohUnavailableText or a decoding error.
TEST_F(DohServerTest, TransportErrorsComeBackUnchanged) {
  // The server holds back the response head for 10 s, well past the request limit, so the client
  // gives up first.
  answer({.status = 200, .body = "{}", .delayBeforeHead = 10s});
  const AudioServer resolver(settings("audio.teste"));
  const auto start = Clock::now();
  auto slow = resolver.lookupAudioServerHTTPS({});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text, base::deadlineError().text);  // the 2 s request limit
  EXPECT_LT(Clock::now() - start, 5s);

  AudioServerSettings untrusted = settings("audio.teste");
  // Without the extra CA the test certificate has no known issuer. The prompt reply set next
  // removes the delay, leaving trust as the reason for the failure.
  untrusted.dohExtraCaFile.clear();
  answer({.status = 200, .body = "{}"});
  auto refused = AudioServer(untrusted).lookupAudioServerHTTPS({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("falha na requisição HTTP", 0), 0u) << refused.error().text;
}

// Unlike the scripted tests, this builds AudioServer from settings alone, so its own two lookups
// take part in the race.
TEST_F(DohServerTest, TheRealRaceUsesTheSystemFirstAndTheResolverForIPv6OnlyHosts) {
  answer({.status = 200, .body = R"({"Status":0,"Answer":[{"type":1,"TTL":10,"data":"127.0.0.46"}]})"});

  // "localhost" has an IPv4 address: the system answers well inside its
  // head start and the resolver never hears of it.
  AudioServer local(settings("localhost"));
  auto fromSystem = local.resolveAudioServer({});
  ASSERT_TRUE(fromSystem) << fromSystem.error().text;
  EXPECT_EQ(*fromSystem, (IPv4{127, 0, 0, 1}));
  EXPECT_EQ(server->requestCount(), 0u);

  // "::1" has none: the DNS-over-HTTPS answer wins and is kept for its TTL.
  AudioServer v6only(settings("::1"));
  auto fromDoh = v6only.resolveAudioServer({});
  ASSERT_TRUE(fromDoh) << fromDoh.error().text;
  EXPECT_EQ(*fromDoh, (IPv4{127, 0, 0, 46}));
  // Still counts from the start of the test, so the one request belongs to this second host.
  EXPECT_EQ(server->requestCount(), 1u);
  // The reply's TTL of 10 s puts the expiry between 8 and 10 s ahead; the system's 60 s would fall
  // outside.
  EXPECT_LE(v6only.cache().expiry(), Clock::now() + 10s);
  EXPECT_GT(v6only.cache().expiry(), Clock::now() + 8s);
}
#endif

}  // namespace
