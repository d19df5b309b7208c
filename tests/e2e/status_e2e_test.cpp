// The status server of real links, watched from afar: divadir-cli sending a
// tone through the relay and another receiving it, each serving its status.
//
// Prometheus: Debian's own server, started on loopback with a scrape
// interval of 1 s, scrapes both; the test asks its query API for the link
// states and for the level of the tone.
//
// The page: headless Chromium loads it while the tone plays, runs its
// script, and the test reads the state and the level from the rendered
// document.
//
// A flood: a thousand connections held open, a stream of requests and a
// client trickling its headers hit the receiver's server while the tone it
// plays is recorded: the tone stays whole, the link stays connected and the
// process's threads and memory stay where they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/scope_exit.h"
#include "support/cli_fixture.h"
#include "support/pulse_fixture.h"
#include "support/raw_http.h"
#include "support/tone.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fixture::ChildProcess;

constexpr double kToneHz = 1000.0;
constexpr double kTonePeakDbfs = -12.0;

std::string stateTag(const char* link, int state) {
  return std::string("{\"event\":\"state\",\"link\":\"") + link + "\",\"state\":" + std::to_string(state) + ",";
}

struct Served {
  std::string host;
  uint16_t port = 0;
};

// The text between `before` and the next `end` in `text`.
std::optional<std::string> between(const std::string& text, const std::string& before, char end) {
  const size_t at = text.find(before);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + before.size();
  const size_t to = text.find(end, from);
  if (to == std::string::npos) return std::nullopt;
  return text.substr(from, to - from);
}

// The address a CLI reported for its status server.
std::optional<Served> statusOf(ChildProcess& cli) {
  const auto line = cli.waitForLine("{\"event\":\"status\"", 30s);
  if (!line) return std::nullopt;
  const auto host = between(*line, "\"url\":\"http://", ':');
  const auto port = between(*line, *host + ":", '/');
  if (!host || !port) return std::nullopt;
  return Served{*host, static_cast<uint16_t>(std::stoi(*port))};
}

// A process's thread count and resident memory (KiB), from /proc.
std::pair<long, long> threadsAndMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long threads = -1, rss = -1;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
  }
  return {threads, rss};
}

class StatusTest : public fixture::CliTest {
 protected:
  void TearDown() override {
    browser_.reset();
    prometheus_.reset();
    rx_.reset();
    cli_.reset();
    for (auto m : sinkModules_) (void)pulse::unloadModule(m);
    CliTest::TearDown();
  }

  // The relay on `address`, a tone sent by one CLI and played by another
  // into the sink `out`, both serving their status on loopback.
  void startLinks(const std::string& address, const std::string& out) {
    startRelay(address);
    const std::string input =
        pulse::playIntoOwnSink(out + "_in", tone::sineSamples(kToneHz, kTonePeakDbfs, tone::kSampleRate), tone_);
    ASSERT_FALSE(input.empty());
    auto module = pulse::loadSink(out);
    ASSERT_TRUE(module) << module.error().text;
    sinkModules_.push_back(*module);
    auto tx = fixture::startCli(appData(), {"run", "--server", address, "--send", "estudio", "--codec", "opus",
                                            "--input", input, "--latency", "300", "--status", "127.0.0.1:0"},
                                "tx");
    ASSERT_TRUE(tx) << tx.error().text;
    cli_ = std::move(*tx);
    auto rx = fixture::startCli(dir_ / "rx-appdata", {"run", "--server", address, "--receive1", "estudio",
                                                      "--output1", out, "--latency", "300", "--status",
                                                      "127.0.0.1:0"},
                                "rx");
    ASSERT_TRUE(rx) << rx.error().text;
    rx_ = std::move(*rx);
    auto txStatus = statusOf(*cli_);
    auto rxStatus = statusOf(*rx_);
    ASSERT_TRUE(txStatus) << cli_->output();
    ASSERT_TRUE(rxStatus) << rx_->output();
    txStatus_ = *txStatus;
    rxStatus_ = *rxStatus;
    ASSERT_TRUE(cli_->waitForLine(stateTag("send", 2), 30s)) << cli_->output();
    ASSERT_TRUE(rx_->waitForLine(stateTag("receive1", 2), 30s)) << rx_->output();
  }

  // Prometheus on loopback, scraping both CLIs every second.
  void startPrometheus(uint16_t port) {
    const fs::path config = dir_ / "prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                          << "scrape_configs:\n  - job_name: divadir\n    static_configs:\n"
                          << "      - targets: ['" << txStatus_.host << ":" << txStatus_.port << "', '"
                          << rxStatus_.host << ":" << rxStatus_.port << "']\n";
    auto p = ChildProcess::start({"prometheus", "--config.file=" + config.string(),
                                  "--storage.tsdb.path=" + (dir_ / "tsdb").string(),
                                  "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                                 {.name = "prometheus"});
    ASSERT_TRUE(p) << p.error().text;
    prometheus_ = std::move(*p);
    ASSERT_TRUE(prometheus_->waitForLine("Server is ready to receive web requests", 30s)) << prometheus_->output();
  }

  // Prometheus' answer to an instant query: the value of each series, by its
  // "link" label.
  std::map<std::string, double> query(uint16_t port, const std::string& expr) {
    std::string q;
    for (const unsigned char c : expr) {
      if (std::isalnum(c) || c == '_') {
        q += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        q += buf;
      }
    }
    std::map<std::string, double> out;
    const auto r = fixture::httpGet("127.0.0.1", port, "/api/v1/query?query=" + q);
    if (!r || r->status != 200) return out;
    const auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || j["status"] != "success") return out;
    for (const auto& series : j["data"]["result"]) {
      out[series["metric"].value("link", "")] = std::stod(series["value"][1].get<std::string>());
    }
    return out;
  }

  // Records `sink` for ten seconds; the number of 20 ms blocks more than 6 dB
  // below the tone, after checking its pitch and level.
  int toneGaps(const std::string& sink) {
    auto samples = pulse::recordMonitor(sink, 10.5);
    EXPECT_TRUE(samples) << samples.error().text;
    if (!samples) return -1;
    const auto heard = tone::window(*samples, 0.5, 10.0);
    if (heard.size() < static_cast<std::size_t>(9 * tone::kSampleRate)) return -1;
    constexpr std::size_t kBlock = tone::kSampleRate / 50;
    int quiet = 0;
    for (std::size_t at = 0; at + kBlock <= heard.size(); at += kBlock) {
      if (tone::rmsDbfs(heard.subspan(at, kBlock)) < tone::sineRmsDbfs(kTonePeakDbfs) - 6.0) ++quiet;
    }
    EXPECT_NEAR(tone::medianFrequency(heard), kToneHz, 1.0);
    EXPECT_NEAR(tone::medianOverHalfSeconds(heard, [](auto s) { return tone::rmsDbfs(s); }),
                tone::sineRmsDbfs(kTonePeakDbfs), 1.0);
    return quiet;
  }

  Served txStatus_, rxStatus_;
  std::unique_ptr<ChildProcess> rx_, prometheus_, browser_;
  std::vector<std::uint32_t> sinkModules_;
};

TEST_F(StatusTest, PrometheusAndABrowserSeeTheLinksAndTheLevelOfTheTone) {
  ASSERT_NO_FATAL_FAILURE(startLinks("127.0.0.131", "status_out"));
  constexpr uint16_t kPrometheusPort = 19131;
  ASSERT_NO_FATAL_FAILURE(startPrometheus(kPrometheusPort));

  // Both targets scraped: the send link connected in one, receive 1 in the
  // other, each metering the tone (RMS 3 dB below its peak; the meters'
  // scale has 48 steps of about 1 dB each... generous: 2 dB).
  const double toneRms = tone::sineRmsDbfs(kTonePeakDbfs);
  std::map<std::string, double> states, levels;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    states = query(kPrometheusPort, "max by (link) (divadir_link_state)");
    levels = query(kPrometheusPort, "max by (link) (divadir_link_level_rms_dbfs)");
    if (states["send"] == 2 && states["receive1"] == 2 && std::abs(levels["send"] - toneRms) < 2 &&
        std::abs(levels["receive1"] - toneRms) < 2) {
      break;
    }
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(states["send"], 2);
  EXPECT_EQ(states["receive1"], 2);
  EXPECT_EQ(states["receive2"], 0);
  EXPECT_NEAR(levels["send"], toneRms, 2.0);
  EXPECT_NEAR(levels["receive1"], toneRms, 2.0);
  std::printf("Prometheus: send %.1f dBFS, receive1 %.1f dBFS (tone RMS %.1f)\n", levels["send"],
              levels["receive1"], toneRms);
  // The SRT counters arrive as counters Prometheus can take a rate of.
  const auto rtt = query(kPrometheusPort, "divadir_srt_rtt_seconds");
  EXPECT_TRUE(rtt.contains("send") && rtt.contains("receive1"));
  EXPECT_EQ(query(kPrometheusPort, "sum(up)")[""], 2);

  // The page in a real browser, its script run against the receiver.
  const fs::path profile = dir_ / "chromium-profile";
  fs::create_directories(profile);
  const std::string url = "http://" + rxStatus_.host + ":" + std::to_string(rxStatus_.port) + "/";
  const std::vector<std::string> browserArgs = {
      "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--user-data-dir=" + profile.string(), "--virtual-time-budget=8000", "--window-size=1280,900"};
  auto args = browserArgs;
  args.push_back("--dump-dom");
  args.push_back(url);
  auto b = ChildProcess::start(args, {.name = "chromium", .captureStdout = true});
  ASSERT_TRUE(b) << b.error().text;
  browser_ = std::move(*b);
  const auto ended = browser_->waitForExit(90s);
  ASSERT_TRUE(ended) << browser_->output();
  const std::string dom = browser_->output();
  // <td id="estado-receive1" class="estado-2">TEXT</td>, <td id="nivel-receive1">-15,0 dBFS (pico …)<div …
  const auto stateCell = between(dom, "id=\"estado-receive1\"", '<');
  const auto levelCell = between(dom, "id=\"nivel-receive1\">", ' ');
  ASSERT_TRUE(stateCell && levelCell) << dom;
  const std::string shownState = stateCell->substr(stateCell->find('>') + 1);
  const auto status = fixture::httpGet(rxStatus_.host, rxStatus_.port, "/status");
  ASSERT_TRUE(status);
  const auto j = nlohmann::json::parse(status->body);
  EXPECT_EQ(shownState, j["links"][1]["state_text"].get<std::string>());
  EXPECT_EQ(j["links"][1]["state"], 2);
  std::string decimal = *levelCell;
  std::replace(decimal.begin(), decimal.end(), ',', '.');
  const double shown = std::stod(decimal);
  EXPECT_NEAR(shown, toneRms, 2.0) << "the page's level";
  std::printf("page: receive1 \"%s\", level %.1f dBFS\n", j["links"][1]["state_text"].get<std::string>().c_str(),
              shown);

  // A picture of it for the documentation, when asked for.
  if (const char* shot = std::getenv("DIVADIR_STATUS_SCREENSHOT")) {
    auto s = browserArgs;
    s.push_back(std::string("--screenshot=") + shot);
    s.push_back(url);
    browser_ = {};
    auto p = ChildProcess::start(s, {.name = "chromium"});
    ASSERT_TRUE(p);
    EXPECT_TRUE((*p)->waitForExit(90s));
  }
}

TEST_F(StatusTest, AFloodOfClientsCutsNothingFromTheToneAndCostsNoThreads) {
  // Under AddressSanitizer freed blocks wait in a quarantine of 256 MiB,
  // which thousands of answers fill; a small one lets the resident memory
  // show what the server really holds. (Ignored by builds without it.)
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string savedAsan = asan != nullptr ? asan : "";
  ::setenv("ASAN_OPTIONS", (savedAsan.empty() ? "" : savedAsan + ":").append("quarantine_size_mb=16").c_str(), 1);
  const base::ScopeExit restore([&] {
    if (asan != nullptr) ::setenv("ASAN_OPTIONS", savedAsan.c_str(), 1); else ::unsetenv("ASAN_OPTIONS");
  });
  // The sender also has an alarm receiver that accepts connections and
  // never answers, and a dead-air time of 1 s: its alarms hang there for the
  // whole flood, which must cost its link nothing either.
  const int blackHole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blackHole, 0);
  const base::ScopeExit closeHole([&] { ::close(blackHole); });
  sockaddr_in hole{};
  hole.sin_family = AF_INET;
  hole.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t holeSize = sizeof hole;
  ASSERT_EQ(::bind(blackHole, reinterpret_cast<sockaddr*>(&hole), sizeof hole), 0);
  ASSERT_EQ(::listen(blackHole, 16), 0);
  ASSERT_EQ(::getsockname(blackHole, reinterpret_cast<sockaddr*>(&hole), &holeSize), 0);
  const fs::path configDir = logFile().parent_path();
  fs::create_directories(configDir);
  std::ofstream(configDir / "config.ini") << "[Sonvale DI Vadir]\ncodec=opus\ndead_air_seconds=1\n"
                                          << "alarm_url=http://127.0.0.1:" << ntohs(hole.sin_port)
                                          << "/alarme?chave=SEGREDO\n";

  ASSERT_NO_FATAL_FAILURE(startLinks("127.0.0.132", "status_flood_out"));
  tone_->silence();
  ASSERT_TRUE(cli_->waitForLine("\"event\":\"dead_air\",\"link\":\"send\",\"active\":true", 15s))
      << cli_->output();
  ASSERT_TRUE(tone_->play(tone::sineSamples(kToneHz, kTonePeakDbfs, tone::kSampleRate)));
  ASSERT_TRUE(cli_->waitForLine("\"event\":\"dead_air\",\"link\":\"send\",\"active\":false", 15s))
      << cli_->output();
  std::this_thread::sleep_for(2s);
  const auto [threadsBefore, rssBefore] = threadsAndMemory(rx_->pid());

  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, refused{0};
  std::vector<fixture::RawConnection> held;
  // A thousand connections, each with half a request, held open.
  for (int i = 0; i < 1000; ++i) {
    auto c = fixture::RawConnection::open(rxStatus_.host, rxStatus_.port);
    if (!c) continue;
    c->send("GET /status HTTP/1.1\r\nHost: x\r\n");
    held.push_back(std::move(*c));
  }
  // Requests as fast as two threads can make them, with oversized headers
  // and traversal attempts among them, and one client trickling a byte at a time.
  std::jthread hammer[2];
  for (auto& h : hammer) {
    h = std::jthread([&] {
      const std::string big = "X-Grande: " + std::string(64 * 1024, 'a');
      for (long n = 0; !stop.load(); ++n) {
        const auto r = n % 3 == 0   ? fixture::httpGet(rxStatus_.host, rxStatus_.port, "/metrics")
                       : n % 3 == 1 ? fixture::httpGet(rxStatus_.host, rxStatus_.port, "/../../etc/passwd")
                                    : fixture::httpGet(rxStatus_.host, rxStatus_.port, "/status", {big});
        (r && r->status == 200 ? answered : refused)++;
      }
    });
  }
  std::jthread loris([&] {
    auto c = fixture::RawConnection::open(rxStatus_.host, rxStatus_.port);
    if (!c) return;
    c->send("GET /status HTTP/1.1\r\n");
    while (!stop.load() && c->send("X")) std::this_thread::sleep_for(200ms);
  });

  std::this_thread::sleep_for(1s);
  const auto [threadsDuring, rssDuring] = threadsAndMemory(rx_->pid());
  const int gaps = toneGaps("status_flood_out");
  const auto [threadsAfter, rssAfter] = threadsAndMemory(rx_->pid());
  stop = true;
  for (auto& h : hammer) h = {};
  loris = {};
  held.clear();

  std::printf("flood: %ld answered, %ld refused or cut; receiver threads %ld -> %ld -> %ld, memory %ld -> %ld -> %ld "
              "KiB; %d of 500 blocks of 20 ms below the tone\n",
              answered.load(), refused.load(), threadsBefore, threadsDuring, threadsAfter, rssBefore, rssDuring,
              rssAfter, gaps);
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(threadsDuring, threadsBefore);
  EXPECT_EQ(threadsAfter, threadsBefore);
  EXPECT_LT(rssAfter - rssBefore, 64 * 1024);
  // Unbroken: on a shared machine capture and playback lose the odd block
  // with or without a flood (tests/e2e/link_stats_e2e_test.cpp measures
  // that); a flood that reached the audio would cost whole seconds.
  EXPECT_GE(gaps, 0);
  EXPECT_LE(gaps, 10);
  EXPECT_EQ(rx_->countLines(stateTag("receive1", 3)), 0u) << "the receive link failed during the flood";
  EXPECT_EQ(cli_->countLines(stateTag("send", 3)), 0u) << "the send link failed while its alarms hung";
  EXPECT_EQ(fixture::httpGet(rxStatus_.host, rxStatus_.port, "/status")->status, 200);
  for (ChildProcess* cli : {rx_.get(), cli_.get()}) {
    const auto st = cli->stop(30s);
    EXPECT_TRUE(st.cleanExit()) << st.describe() << "\n" << cli->output();
  }
  EXPECT_EQ(fixture::readFile(logFile()).find("SEGREDO"), std::string::npos);
}

}  // namespace
