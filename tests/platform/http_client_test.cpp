// The HTTP client against the loopback test server: TLS on Linux, plain
// HTTP on Windows (the server has no TLS there), same cases otherwise.
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/cancel.h"
#include "platform/paths.h"
#include "support/https_server.h"

// Designated initialisers that leave members at their defaults are the
// point of the option structs; GCC 12 warns about them all the same.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using platform::HttpClient;
using platform::HttpClientOptions;
using platform::HttpRequest;
using testsupport::CannedResponse;
using testsupport::ReceivedRequest;
using testsupport::TestHttpServer;

#ifdef _WIN32
constexpr bool kTls = false;
#else
constexpr bool kTls = true;
#endif

// Replaces whatever tls value the caller set with kTls, so the same test runs on either platform.
// A failed start is recorded by the non-fatal EXPECT and comes back as null, which is why the
// tests assert on the pointer before they use it.
std::unique_ptr<TestHttpServer> startServer(TestHttpServer::Handler handler, TestHttpServer::Options options = {}) {
  options.tls = kTls;
  auto server = TestHttpServer::start(std::move(options), std::move(handler));
  EXPECT_TRUE(server) << server.error().text;
  return server ? std::move(*server) : nullptr;
}

// Overwrites extraCaFile and keeps the other options as the caller gave them, so a test can add
// its own limits or redirect rule and still trust the server's certificate.
HttpClientOptions trusting(const TestHttpServer& server, HttpClientOptions options = {}) {
  options.extraCaFile = server.caFile();
  return options;
}

// With a start position of 0, rfind can match only at index 0, so this compares the prefix without
// searching the rest of the text.
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

TEST(HttpClient, SendsGetWithHeadersAndReturnsStatusAndBody) {
  auto server = startServer([](const ReceivedRequest& req) {
    if (req.target == "/missing") return CannedResponse{.status = 404, .body = "nada"};
    return CannedResponse{.status = 200, .body = "olá " + req.header("Accept")};
  });
  ASSERT_TRUE(server);
  HttpClient client(trusting(*server));

  auto ok = client.get({.url = server->url("/dns-query?name=a.b&type=A"),
                        .headers = {{"Accept", "application/dns-json"}, {"Cache-Control", "no-cache"}}},
                       {});
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "olá application/dns-json");
  EXPECT_FALSE(ok->truncated);

  // A failing status is an answer, not an error.
  auto missing = client.get({.url = server->url("/missing")}, {});
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nada");

  // Exactly two entries also shows that neither call was repeated, the 404 included. They stand in
  // order of arrival, so index 0 is the request that carried the two headers.
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/dns-query?name=a.b&type=A");
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-cache");
  // Only what the caller asked for: no agent name of the library's own.
  EXPECT_FALSE(seen[0].hasHeader("User-Agent"));
}

TEST(HttpClient, ReadsAtMostTheBodyLimit) {
  const std::string big(100 * 1024, 'x');
  auto server = startServer([&](const ReceivedRequest&) { return CannedResponse{.body = big}; });
  ASSERT_TRUE(server);
  struct Case {
    std::uint64_t limit;
    size_t expected;
    bool truncated;
  };
  // The body is 102400 bytes. A limit of 65536 or 10 cuts it, while a limit of exactly 102400 does
  // not: truncated means that bytes were left out, not that the limit was reached. The row one
  // byte above the size guards the other side of that boundary.
  for (const Case c : {Case{64 * 1024, 64 * 1024, true}, Case{big.size(), big.size(), false},
                       Case{big.size() + 1, big.size(), false}, Case{10, 10, true}}) {
    SCOPED_TRACE(c.limit);
    HttpClient client(trusting(*server));
    auto r = client.get({.url = server->url("/"), .bodyLimit = c.limit}, {});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body.size(), c.expected);
    // bodyBytes counts what was kept, not what the server had to send: with a limit of 10 it is
    // 10, not 102400.
    EXPECT_EQ(r->bodyBytes, c.expected);
    EXPECT_EQ(r->truncated, c.truncated);
  }
}

TEST(HttpClient, StreamsTheBodyIntoASinkThatMayDeclineOrFail) {
  const std::string body(200 * 1024, 'y');
  auto server = startServer([&](const ReceivedRequest& req) {
    return CannedResponse{.status = req.target == "/gone" ? 404 : 200, .body = body};
  });
  ASSERT_TRUE(server);
  HttpClient client(trusting(*server));

  std::string got;
  platform::HttpBodySink sink;
  // The sink sees the status before any of the body. Returning false, as for the 404 below, keeps
  // write from being called, and the request still succeeds with its status.
  sink.accept = [](int status) { return status == 200; };
  sink.write = [&](std::span<const char> d) -> base::Status {
    got.append(d.data(), d.size());
    return {};
  };
  // The limit of 1048576 bytes is well above the 204800 of the body, so it plays no part in these
  // three requests.
  auto r = client.get({.url = server->url("/file"), .bodyLimit = 1 << 20}, {}, sink);
  ASSERT_TRUE(r) << r.error().text;
  // Compared inside EXPECT_TRUE so that a mismatch prints only the size; EXPECT_EQ would print the
  // long strings themselves.
  EXPECT_TRUE(got == body) << got.size() << " bytes";
  // Bytes handed to a sink are not collected in the response as well.
  EXPECT_TRUE(r->body.empty());

  // The sink appends to got by reference and is used again, so got must be emptied or the check
  // after the declined request would see the first body.
  got.clear();
  auto declined = client.get({.url = server->url("/gone"), .bodyLimit = 1 << 20}, {}, sink);
  ASSERT_TRUE(declined) << declined.error().text;
  EXPECT_EQ(declined->status, 404);
  EXPECT_TRUE(got.empty());

  platform::HttpBodySink failing;
  // No accept is set here, and the body reaches write all the same. The error that write returns
  // ends the request and comes back with its text unchanged, without the prefix that transport
  // failures carry.
  failing.write = [](std::span<const char>) -> base::Status { return base::fail("disco cheio"); };
  auto failed = client.get({.url = server->url("/file"), .bodyLimit = 1 << 20}, {}, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "disco cheio");
}

TEST(HttpClient, FollowsRedirectsUnderTheRule) {
  // /hop/N redirects to /hop/N-1 (alternating relative and absolute
  // addresses); /hop/0 answers. /nowhere is a 302 without a Location.
  TestHttpServer* self = nullptr;
  auto server = startServer([&](const ReceivedRequest& req) {
    if (req.target == "/nowhere") return CannedResponse{.status = 302, .body = "sem destino"};
    if (req.target.rfind("/hop/", 0) != 0) return CannedResponse{.status = 404};
    // The five characters of "/hop/" are skipped, so "/hop/10" gives 10.
    const int n = std::stoi(req.target.substr(5));
    if (n == 0) return CannedResponse{.status = 200, .body = "fim"};
    // Indexed by n % 5, so a chain from 9 passes through every code: 9 gives 308, 8 gives 307, 7
    // gives 303, 6 gives 302, 5 gives 301, and then the cycle starts again.
    const int codes[] = {301, 302, 303, 307, 308};
    const std::string next = "/hop/" + std::to_string(n - 1);
    // Odd hops send a relative Location and even ones an absolute one. Each redirect also carries
    // 50000 bytes of its own, so a client that kept the body of an intermediate answer would fail
    // the comparisons with "fim" below.
    return CannedResponse{.status = codes[n % 5],
                          .headers = {{"Location", n % 2 ? next : self->url(next)}},
                          .body = std::string(50000, 'r')};
  });
  ASSERT_TRUE(server);
  // The handler needs the server's own address, which exists only once startServer has returned.
  // The pointer must be set before the first request, because every even hop above 0 dereferences
  // it.
  self = server.get();

  {  // default rule: ten requests in a row at most, so nine redirects
    HttpClient client(trusting(*server));
    // Hops 9 down to 0 make ten requests, the most the default rule allows. Starting at 10 would
    // need an eleventh, so that call fails instead of returning the last redirect.
    auto nine = client.get({.url = server->url("/hop/9")}, {});
    ASSERT_TRUE(nine) << nine.error().text;
    EXPECT_EQ(nine->status, 200);
    EXPECT_TRUE(nine->body == "fim") << nine->body.size() << " bytes";
    // The response names the address that finally answered, not the one first asked for.
    EXPECT_EQ(nine->url, server->url("/hop/0"));
    auto ten = client.get({.url = server->url("/hop/10")}, {});
    ASSERT_FALSE(ten);
    EXPECT_EQ(ten.error().text, platform::kTooManyRedirectsText);
  }
  {  // a rule of at most three redirects, seeing the chain so far
    std::vector<std::vector<std::string>> asked;
    HttpClientOptions o = trusting(*server);
    // The rule runs before each redirect is followed. via holds the addresses already requested,
    // oldest first, without next, so its size is 1 at the first redirect and 4 at the fourth, the
    // first one refused here. Appending next makes each record a complete chain.
    o.redirectRule = [&](const std::string& next, std::span<const std::string> via) -> base::Status {
      asked.emplace_back(via.begin(), via.end());
      asked.back().push_back(next);
      if (via.size() >= 4) return base::fail("redirecionamento de atualização inválido");
      return {};
    };
    HttpClient client(o);
    auto three = client.get({.url = server->url("/hop/3")}, {});
    ASSERT_TRUE(three) << three.error().text;
    EXPECT_TRUE(three->body == "fim") << three->body.size() << " bytes";
    // Three redirects mean three calls to the rule, and the last call saw hops 3, 2 and 1 as via
    // and hop 0 as next.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2], (std::vector<std::string>{server->url("/hop/3"), server->url("/hop/2"),
                                                  server->url("/hop/1"), server->url("/hop/0")}));

    // The server has already answered the earlier blocks, so only the difference in its count says
    // anything about this request.
    const size_t before = server->requestCount();
    auto four = client.get({.url = server->url("/hop/4")}, {});
    ASSERT_FALSE(four);
    EXPECT_EQ(four.error().text, "redirecionamento de atualização inválido");
    // The refused address is never asked for.
    EXPECT_EQ(server->requestCount() - before, 4u);
    EXPECT_NE(server->requests().back().target, "/hop/0");
  }
  {  // a redirect status without a Location is an ordinary answer
    HttpClient client(trusting(*server));
    auto r = client.get({.url = server->url("/nowhere")}, {});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->body, "sem destino");
  }
}

TEST(HttpClient, TheOverallLimitCoversWaitingAndTheBody) {
  auto server = startServer([](const ReceivedRequest& req) {
    if (req.target == "/slow-head") return CannedResponse{.body = "tarde", .delayBeforeHead = 10s};
    return CannedResponse{.body = std::string(4096, 'b'), .delayInBody = 10s};
  });
  ASSERT_TRUE(server);
  for (const char* path : {"/slow-head", "/slow-body"}) {
    SCOPED_TRACE(path);
    // The limit of 400ms is far below the server's 10s pause, so it has to end both cases: one
    // where the head has not come, and one where the body stalls.
    HttpClient client(trusting(*server, {.overallTimeout = 400ms}));
    const auto start = std::chrono::steady_clock::now();
    auto r = client.get({.url = server->url(path)}, {});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, base::deadlineError().text);
    // The lower bound shows that the client really waited, with 50ms of slack for timing. The
    // upper bound is half the server's pause, so a client that sat the pause out would fail.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 5s);
  }
}

TEST(HttpClient, AStoppedTokenEndsTheRequestAtOnce) {
  auto server = startServer([](const ReceivedRequest& req) {
    if (req.target == "/body") return CannedResponse{.body = std::string(4096, 'b'), .delayInBody = 20s};
    return CannedResponse{.delayBeforeHead = 20s};
  });
  ASSERT_TRUE(server);
  HttpClient client(trusting(*server));

  std::stop_source stop;
  // Declared after the stop source it uses, so at the end of the test the thread is joined before
  // the source is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = client.get({.url = server->url("/")}, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, base::cancelledError().text);
  // Far below the server's 20s delay, yet generous enough for a slow machine: the wait was
  // interrupted by the stop at 200ms and did not run its course.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Also while the body arrives (a download cut short by closing the program).
  std::stop_source midBody;
  std::jthread bodyStopper([&] {
    // The 300ms leave time for the head to arrive, so that the stop lands while the client is
    // waiting for the rest of the body.
    std::this_thread::sleep_for(300ms);
    midBody.request_stop();
  });
  const auto bodyStart = std::chrono::steady_clock::now();
  auto b = client.get({.url = server->url("/body")}, midBody.get_token());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, base::cancelledError().text);
  EXPECT_LT(std::chrono::steady_clock::now() - bodyStart, 5s);

  // A deadline token reads as a time-out.
  base::CancelSource timed(300ms);
  // The same slow path as the first request, but the token stops by its own time limit. The error
  // text must tell this apart from a stop that somebody asked for.
  auto t = client.get({.url = server->url("/")}, timed.token());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text, base::deadlineError().text);
}

TEST(HttpClient, IgnoresProxySettingsOfTheEnvironment) {
  auto server = startServer([](const ReceivedRequest&) { return CannedResponse{.body = "direto"}; });
  ASSERT_TRUE(server);
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  // Set before the client is constructed, so the settings would be noticed whether a client read
  // them at construction or at each request. A client that obeyed them would go to the proxy
  // address and not get "direto" from the server.
  for (const char* n : names) platform::setEnvironmentVariable(n, "http://127.0.0.1:9");
  HttpClient client(trusting(*server));
  auto r = client.get({.url = server->url("/")}, {});
  // Cleared before the assertion, because a failing ASSERT leaves the test at once and the
  // variables would stay set for the tests that follow in this process.
  for (const char* n : names) platform::unsetEnvironmentVariable(n);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "direto");
}

TEST(HttpClient, ReportsTransportFailures) {
  auto server = startServer([](const ReceivedRequest&) { return CannedResponse{}; });
  ASSERT_TRUE(server);
  // Address and port are copied while the server still exists, since nothing can be asked of it
  // after the reset.
  const std::string closedPort = server->url("/");
  const std::uint16_t port = server->port();
  server.reset();  // nobody listens there any more

  HttpClient client(HttpClientOptions{.handshakeTimeout = 2s, .overallTimeout = 5s});
  auto refused = client.get({.url = closedPort}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(startsWith(refused.error().text, "falha na requisição HTTP")) << refused.error().text;

  // A scheme the client does not speak fails with the same text prefix as a refused connection, so
  // callers see one kind of message for both.
  auto bad = client.get({.url = "ftp://127.0.0.1:" + std::to_string(port) + "/"}, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(startsWith(bad.error().text, "falha na requisição HTTP")) << bad.error().text;
}

#ifndef _WIN32
TEST(HttpClient, VerifiesTheServerCertificate) {
  auto handler = [](const ReceivedRequest&) { return CannedResponse{.body = "seguro"}; };
  // Each server brings its own authority file. The second one is there only to lend an authority
  // that did not sign the first one's certificate, and the third has a certificate whose names do
  // not cover the address it is reached by.
  auto server = startServer(handler);
  auto other = startServer(handler);
  auto misnamed = startServer(handler, {.certificateNames = {"outro.exemplo"}});
  ASSERT_TRUE(server && other && misnamed);

  struct Case {
    const char* what;
    std::string url;
    std::filesystem::path ca;
    bool ok;
  };
  // An empty path adds no authority, which leaves only the system's. The last row trusts the right
  // authority and must still fail, so the name is checked apart from the signature.
  const Case cases[] = {
      {"its own authority", server->url("/"), server->caFile(), true},
      {"by host name", server->url("localhost", "/"), server->caFile(), true},
      {"only the system's authorities", server->url("/"), {}, false},
      {"another authority", server->url("/"), other->caFile(), false},
      {"a certificate for another name", misnamed->url("/"), misnamed->caFile(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The authority file is an option of the client, so every row needs a client of its own.
    HttpClient client({.extraCaFile = c.ca});
    auto r = client.get({.url = c.url}, {});
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text);
    if (r) {
      EXPECT_EQ(r->body, "seguro");
    } else {
      EXPECT_TRUE(startsWith(r.error().text, "falha na requisição HTTP")) << r.error().text;
    }
  }
}

TEST(HttpClient, TheHandshakeLimitBoundsASilentServer) {
  auto server = startServer([](const ReceivedRequest&) { return CannedResponse{}; }, {.handshakeDelay = 10s});
  ASSERT_TRUE(server);
  // The overall limit is set well above the handshake limit so that the two can be told apart: if
  // the handshake limit were ignored, the request would end only after 8s and miss the 5s bound
  // below.
  HttpClient client(trusting(*server, {.handshakeTimeout = 300ms, .overallTimeout = 8s}));
  const auto start = std::chrono::steady_clock::now();
  auto r = client.get({.url = server->url("/")}, {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().text, "falha na requisição HTTP")) << r.error().text;
  EXPECT_LT(took, 5s);
  // The handshake never finished, so no request can have reached the handler.
  EXPECT_EQ(server->requestCount(), 0u);
}
#endif

// The references are resolved against the directory "/b/c/". "../../../g" climbs one level more
// than there is and stays at the root, giving "/g". A fragment is dropped from the result, so
// "g#s" resolves as "g" does, while "?y" keeps the last segment "d;p" and replaces only the query.
TEST(ResolveReference, FollowsTheStandardExamples) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"https://outro:8443/releases/x.exe", "https://outro:8443/releases/x.exe"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(platform::http::resolveReference(base, ref), want);
  }
  // A base with no path at all still gets a slash between host and reference.
  EXPECT_EQ(platform::http::resolveReference("https://h", "x"), "https://h/x");
  // A base without a scheme cannot be resolved against, and the empty string is how the function
  // reports that.
  EXPECT_EQ(platform::http::resolveReference("sem-esquema", "/x"), "");
}

}  // namespace
