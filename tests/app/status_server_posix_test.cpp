// The status server against real clients on loopback: what it answers, what
// it refuses, and what hostile clients can hold of it. The links are a
// table of snapshots handed to the service, so the answers can be checked
// to the figure; tests/e2e/status_e2e_test.cpp serves real links.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/status_service.h"
#include "base/clock.h"
#include "support/process_usage.h"
#include "support/raw_http.h"

namespace {

using namespace std::chrono_literals;
using app::StatusService;

// A connected send link playing a tone, receive 1 failing, receive 2 stopped.
core::LinkSnapshots sampleLinks() {
  core::LinkSnapshots links;
  for (const core::LinkId l : core::kAllLinks) links[l].link = l;
  auto& send = links[core::LinkId::send];
  send.state = core::LinkState::connected;
  send.active = true;
  send.id = "estudio.a";
  send.codec = "opus";
  send.bitrateKbps = 128;
  send.latencyMS = 400;
  send.levels.rms = 750;  // -12 dBFS
  send.levels.peak = 812;
  send.bytes = 123456;
  send.srt = core::SrtStats{.rttMS = 12.5, .sendKbps = 140, .lost = 7, .retransmitted = 3, .dropped = 1};
  auto& r1 = links[core::LinkId::receive1];
  r1.state = core::LinkState::failed;
  r1.active = true;
  r1.id = "volta\"<b>";
  r1.lastError = "conexão recusada";
  r1.deadAir = true;
  r1.deadAirSeconds = 42;
  return links;
}

struct Served {
  std::unique_ptr<StatusService> service;
  uint16_t port = 0;
};

Served serve(std::string address = "127.0.0.1:0", std::optional<std::string> token = std::nullopt,
             app::StatusLimits limits = {}) {
  app::StatusSettings s;
  s.address = std::move(address);
  if (token) s.token = *app::tokenDigest(*token);
  s.limits = limits;
  auto started = StatusService::start([](int64_t) { return sampleLinks(); }, s);
  EXPECT_TRUE(started) << (started ? "" : started.error().text);
  if (!started) return {};
  Served out{std::move(*started), 0};
  out.port = out.service->port();
  return out;
}

TEST(StatusAddress, AcceptsLiteralsAndSaysWhichAreLoopback) {
  const struct {
    const char* text;
    const char* host;
    uint16_t port;
    bool loopback;
  } ok[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100, true},
      {"127.4.5.6:0", "127.4.5.6", 0, true},
      {"localhost:80", "127.0.0.1", 80, true},
      {"0.0.0.0:9100", "0.0.0.0", 9100, false},
      {"192.168.1.20:65535", "192.168.1.20", 65535, false},
      {"[::1]:9100", "::1", 9100, true},
      {"[::]:9100", "::", 9100, false},
  };
  for (const auto& c : ok) {
    const auto e = app::parseStatusAddress(c.text);
    ASSERT_TRUE(e) << c.text << ": " << e.error().text;
    EXPECT_EQ(e->host, c.host) << c.text;
    EXPECT_EQ(e->port, c.port) << c.text;
    EXPECT_EQ(e->loopback, c.loopback) << c.text;
  }
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+80",
                          "127.1:80", "127.000.0.1:80", "0x7f.0.0.1:80", "painel.example:80", "::1:80", "[::1]80",
                          "[::1:80", "127.0.0.1:80/x", " 127.0.0.1:80"}) {
    EXPECT_FALSE(app::parseStatusAddress(bad)) << bad;
  }
}

TEST(StatusToken, OnlyTheRightTokenMatches) {
  const auto want = app::tokenDigest("segredo-longo");
  ASSERT_TRUE(want);
  EXPECT_TRUE(app::tokenMatches("segredo-longo", *want));
  for (const char* wrong : {"", "segredo-longO", "segredo-long", "segredo-longoo", "Bearer segredo-longo"}) {
    EXPECT_FALSE(app::tokenMatches(wrong, *want)) << wrong;
  }
  // The stored form: SHA-256 in hexadecimal, of either case.
  const auto parsed = app::parseTokenDigest("9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(app::tokenMatches("test", *parsed));
  EXPECT_FALSE(app::parseTokenDigest("9f86d0"));
  EXPECT_FALSE(app::parseTokenDigest(std::string(63, 'a') + "g"));
}

TEST(StatusReport, MetricsAreThePrometheusTextOfTheSnapshots) {
  app::LinkUptimes up{};
  up[0].connectedSinceMS = 1'000'000;
  const std::string m = app::metricsText(sampleLinks(), up, 1'065'500);
  for (const char* line : {
           "# TYPE divadir_link_state gauge\n",
           "divadir_link_state{link=\"send\"} 2\n",
           "divadir_link_state{link=\"receive1\"} 3\n",
           "divadir_link_state{link=\"receive2\"} 0\n",
           "divadir_link_level_rms_dbfs{link=\"send\"} -12\n",
           "divadir_link_level_rms_dbfs{link=\"receive2\"} -48\n",
           "divadir_link_uptime_seconds{link=\"send\"} 65\n",
           "divadir_link_dead_air{link=\"receive1\"} 1\n",
           "divadir_link_dead_air_seconds{link=\"receive1\"} 42\n",
           "# TYPE divadir_srt_lost_packets_total counter\n",
           "divadir_srt_lost_packets_total{link=\"send\"} 7\n",
           "divadir_srt_rtt_seconds{link=\"send\"} 0.0125\n",
           "divadir_link_bytes_total{link=\"send\"} 123456\n",
       }) {
    EXPECT_NE(m.find(line), std::string::npos) << line << "in:\n" << m;
  }
  // No SRT figures for a link without a sample.
  EXPECT_EQ(m.find("divadir_srt_rtt_seconds{link=\"receive1\"}"), std::string::npos);
  EXPECT_NE(m.find("divadir_build_info{version=\""), std::string::npos);
}

TEST(StatusReport, StatusJsonCarriesEveryLinkWithItsTextsEscaped) {
  const auto j = nlohmann::json::parse(app::statusJson(sampleLinks(), {}, 5000));
  ASSERT_EQ(j["links"].size(), core::kLinkCount);
  const auto& send = j["links"][0];
  EXPECT_EQ(send["link"], "send");
  EXPECT_EQ(send["state"], 2);
  EXPECT_EQ(send["id"], "estudio.a");
  EXPECT_EQ(send["bitrate_kbps"], 128);
  EXPECT_DOUBLE_EQ(send["rms_dbfs"].get<double>(), -12.0);
  EXPECT_DOUBLE_EQ(send["srt"]["rtt_ms"].get<double>(), 12.5);
  const auto& r1 = j["links"][1];
  EXPECT_EQ(r1["id"], "volta\"<b>");
  EXPECT_EQ(r1["last_error"], "conexão recusada");
  EXPECT_EQ(r1["dead_air"], true);
  EXPECT_TRUE(r1["srt"].is_null());
}

TEST(StatusHistory, KeepsTenMinutesAndDerivesUptimeAndLoss) {
  app::StatusHistory h;
  core::LinkSnapshots links = sampleLinks();
  const int64_t t0 = 1'700'000'000'000;
  for (int i = 0; i < 700; ++i) {
    links[core::LinkId::send].srt->lost = 7 + i * 2;  // two lost a second
    h.record(links, t0 + i * 1000);
  }
  EXPECT_EQ(h.uptimes()[0].connectedSinceMS, t0);
  EXPECT_EQ(h.uptimes()[1].connectedSinceMS, 0);
  const auto j = nlohmann::json::parse(h.json());
  const auto& send = j["links"]["send"];
  ASSERT_EQ(send["t"].size(), app::kHistorySamples);
  EXPECT_EQ(send["t"][0], t0 + 100 * 1000);  // the oldest hundred went
  EXPECT_EQ(send["t"].back(), t0 + 699 * 1000);
  EXPECT_EQ(send["loss"].back(), 2);
  EXPECT_EQ(send["level"].back(), -12);
  EXPECT_TRUE(j["links"]["receive1"]["rtt"].back().is_null());
  // A new connection's count starts again: no negative loss.
  links[core::LinkId::send].srt->lost = 0;
  h.record(links, t0 + 700'000);
  EXPECT_TRUE(nlohmann::json::parse(h.json())["links"]["send"]["loss"].back().is_null());
}

TEST(StatusServer, AnswersThePagesAndRefusesAnythingElse) {
  Served s = serve();
  ASSERT_TRUE(s.service);
  const auto page = fixture::httpGet("127.0.0.1", s.port, "/");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Estado dos links"), std::string::npos);
  EXPECT_NE(page->headers.find("Content-Security-Policy"), std::string::npos);
  const auto status = fixture::httpGet("127.0.0.1", s.port, "/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(nlohmann::json::parse(status->body)["links"][0]["state"], 2);
  const auto metrics = fixture::httpGet("127.0.0.1", s.port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("divadir_link_state{link=\"send\"} 2\n"), std::string::npos);
  EXPECT_NE(metrics->headers.find("text/plain; version=0.0.4"), std::string::npos);

  const struct {
    const char* method;
    const char* path;
    int status;
  } refused[] = {
      {"POST", "/status", 405},
      {"PUT", "/status", 405},
      {"DELETE", "/", 405},
      {"GET", "/../../../../etc/passwd", 404},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", 404},
      {"GET", "/status/../../etc/passwd", 404},
      {"GET", "//etc/passwd", 404},
      {"GET", "/..%5c..%5cwindows%5cwin.ini", 404},
      {"GET", "/config.ini", 404},
      {"GET", "/status/", 404},
  };
  for (const auto& r : refused) {
    const auto got = fixture::httpGet("127.0.0.1", s.port, r.path, {}, r.method);
    ASSERT_TRUE(got) << r.method << " " << r.path;
    EXPECT_EQ(got->status, r.status) << r.method << " " << r.path;
    EXPECT_EQ(got->body.find("root:"), std::string::npos);
  }
}

TEST(StatusServer, ATokenIsRequiredOffLoopbackAndCheckedWhenSet) {
  app::StatusSettings open;
  open.address = "0.0.0.0:0";
  const auto refused = StatusService::start([](int64_t) { return sampleLinks(); }, open);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("exige um token"), std::string::npos) << refused.error().text;

  Served s = serve("0.0.0.0:0", "um-token-bem-longo");
  ASSERT_TRUE(s.service);
  const struct {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{"Authorization: Bearer outro-token"}, 401},
      {{"Authorization: Bearer um-token-bem-longO"}, 401},
      {{"Authorization: Basic dW0tdG9rZW4tYmVtLWxvbmdv"}, 401},
      {{"Authorization: Bearer "}, 401},
      {{"Authorization: Bearer um-token-bem-longo"}, 200},
      {{"Authorization: bearer um-token-bem-longo"}, 200},
  };
  for (const char* path : {"/status", "/metrics", "/historico"}) {
    for (const auto& c : cases) {
      const auto got = fixture::httpGet("127.0.0.1", s.port, path, c.headers);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, c.status) << path << " " << (c.headers.empty() ? "" : c.headers[0]);
      if (c.status == 401) {
        EXPECT_EQ(got->body.find("estudio.a"), std::string::npos);
        EXPECT_NE(got->headers.find("WWW-Authenticate: Bearer"), std::string::npos);
      }
    }
  }
  // The page itself holds no link data and loads without the token, so the
  // browser can ask for it.
  EXPECT_EQ(fixture::httpGet("127.0.0.1", s.port, "/")->status, 200);
}

TEST(StatusServer, OversizedHeadersAreRefusedAndTheServerGoesOn) {
  Served s = serve();
  ASSERT_TRUE(s.service);
  for (const size_t size : {std::size_t{40 * 1024}, std::size_t{1024 * 1024}}) {
    const std::string req = "GET /status HTTP/1.1\r\nHost: x\r\nX-Grande: " + std::string(size, 'a') + "\r\n\r\n";
    const auto got = fixture::rawExchange("127.0.0.1", s.port, req);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_NE(got->status, 200) << size;
    EXPECT_EQ(got->body.find("estudio.a"), std::string::npos);
  }
  const std::string longPath = "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto got = fixture::rawExchange("127.0.0.1", s.port, longPath);
  ASSERT_TRUE(got);
  EXPECT_NE(got->status, 200);
  EXPECT_EQ(fixture::httpGet("127.0.0.1", s.port, "/status")->status, 200);
}

TEST(StatusServer, SlowClientsAreCutOff) {
  app::StatusLimits limits;
  limits.idleSeconds = 2;
  limits.requestDeadline = 3s;
  Served s = serve("127.0.0.1:0", std::nullopt, limits);
  ASSERT_TRUE(s.service);
  // One that stops mid-request, and one that trickles a byte every 300 ms,
  // which no idle time-out would ever end.
  auto silent = fixture::RawConnection::open("127.0.0.1", s.port);
  auto loris = fixture::RawConnection::open("127.0.0.1", s.port);
  ASSERT_TRUE(silent && loris);
  ASSERT_TRUE(silent->send("GET /status HTTP/1.1\r\nHost: x\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool lorisCut = false, silentCut = false;
  for (int i = 0; i < 100 && !(lorisCut && silentCut); ++i) {
    if (!lorisCut) lorisCut = !loris->send("X") || loris->closedByServer(300ms);
    if (!silentCut) silentCut = silent->closedByServer(0ms);
    if (lorisCut && silentCut) break;
    std::this_thread::sleep_for(lorisCut ? 300ms : 0ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(silentCut);
  EXPECT_TRUE(lorisCut);
  // Generous: the deadline is 3 s, the idle time 2 s.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(fixture::httpGet("127.0.0.1", s.port, "/status")->status, 200);
}

TEST(StatusServer, AThousandConnectionsCostNeitherThreadsNorUnboundedMemory) {
  app::StatusLimits limits;
  limits.requestDeadline = 4s;
  Served s = serve("127.0.0.1:0", std::nullopt, limits);
  ASSERT_TRUE(s.service);
  ASSERT_EQ(fixture::httpGet("127.0.0.1", s.port, "/status")->status, 200);
  const auto before = fixture::usageNow();
  const long rssBefore = fixture::residentKiB();

  std::vector<fixture::RawConnection> flood;
  for (int i = 0; i < 1000; ++i) {
    auto c = fixture::RawConnection::open("127.0.0.1", s.port);
    if (!c) continue;  // a full backlog refuses; that is bounded too
    c->send("GET /status HTTP/1.1\r\nHost: x\r\nX-Mais: " + std::string(2000, 'a'));
    flood.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(500ms);
  const auto during = fixture::usageNow();
  const long rssDuring = fixture::residentKiB();
  // The server's threads are its poller and its watchdog, whatever comes in.
  EXPECT_EQ(during.threads, before.threads);
  // A thousand held connections: far less than a thread or a buffer each would cost.
  EXPECT_LT(rssDuring - rssBefore, 64 * 1024) << "KiB";

  // Every one of them is cut off by the deadline or refused at the limit.
  std::size_t closed = 0;
  const auto until = std::chrono::steady_clock::now() + 15s;
  for (auto& c : flood) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (c.closedByServer(std::max(left, 0ms))) ++closed;
  }
  EXPECT_EQ(closed, flood.size());
  flood.clear();
  EXPECT_EQ(fixture::httpGet("127.0.0.1", s.port, "/status")->status, 200);
}

}  // namespace
