// The alarms: the rule that turns snapshots into alarm starts and ends, and
// the notifier posting them to a real HTTPS receiver (the tests' server,
// with its own certificate authority), or failing to.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/alarm_notifier.h"
#include "support/https_server.h"
#include "support/test_folder.h"

namespace {

using namespace std::chrono_literals;
using app::Alarm;

core::LinkSnapshots links(core::LinkState sendState, bool sendActive, bool deadAir, int64_t deadAirSeconds = 0) {
  core::LinkSnapshots l;
  for (const core::LinkId id : core::kAllLinks) l[id].link = id;
  auto& s = l[core::LinkId::send];
  s.state = sendState;
  s.active = sendActive;
  s.deadAir = deadAir;
  s.deadAirSeconds = deadAirSeconds;
  s.lastError = sendState == core::LinkState::failed ? "conexão recusada" : "";
  return l;
}

TEST(AlarmURL, HttpsOrLoopbackHttpOnly) {
  for (const char* ok : {"https://alarmes.example/x", "HTTPS://alarmes.example:8443/a?b=c",
                         "https://u:p@alarmes.example/", "http://127.0.0.1:9000/alarme", "http://localhost/x",
                         "http://[::1]:80/"}) {
    EXPECT_TRUE(app::checkAlarmURL(ok)) << ok;
  }
  for (const char* bad : {"", "alarmes.example/x", "http://alarmes.example/x", "http://10.0.0.1/x",
                          "ftp://127.0.0.1/x", "http://127.0.0.1.example/x", "https:///x", "file:///etc/passwd"}) {
    EXPECT_FALSE(app::checkAlarmURL(bad)) << bad;
  }
  EXPECT_EQ(app::alarmURLForLog("https://usuario:senha@alarmes.example:8443/gancho/SEGREDO?chave=X#y"),
            "https://alarmes.example:8443");
  EXPECT_EQ(app::alarmURLForLog("https://alarmes.example?chave=X"), "https://alarmes.example");
}

TEST(AlarmWatch, OneStartAndOneEndPerPeriod) {
  using S = core::LinkState;
  app::AlarmWatch watch(60'000);
  const struct {
    int64_t atMS;
    core::LinkSnapshots links;
    std::vector<std::tuple<Alarm::Kind, bool, int64_t>> want;  // kind, active, seconds
  } steps[] = {
      {0, links(S::connected, true, false), {}},
      {1'000, links(S::connected, true, true, 5), {{Alarm::Kind::deadAir, true, 5}}},
      {2'000, links(S::connected, true, true, 6), {}},
      {3'000, links(S::connected, true, false), {{Alarm::Kind::deadAir, false, 0}}},
      // Failing: a minute is not yet longer than a minute.
      {10'000, links(S::failed, true, false), {}},
      {40'000, links(S::connecting, true, false), {}},
      {70'000, links(S::failed, true, false), {}},
      {70'500, links(S::failed, true, false), {{Alarm::Kind::linkFailing, true, 60}}},
      {80'000, links(S::connecting, true, false), {}},
      {90'000, links(S::connected, true, false), {{Alarm::Kind::linkFailing, false, 80}}},
      // Stopped by the operator: not failing, whatever its state.
      {100'000, links(S::stopped, false, false), {}},
      {200'000, links(S::stopped, false, false), {}},
      // Failing, then stopped: the alarm ends.
      {300'000, links(S::failed, true, false), {}},
      {361'000, links(S::failed, true, false), {{Alarm::Kind::linkFailing, true, 61}}},
      {362'000, links(S::stopped, false, false), {{Alarm::Kind::linkFailing, false, 62}}},
  };
  for (const auto& step : steps) {
    const auto got = watch.step(step.links, step.atMS);
    ASSERT_EQ(got.size(), step.want.size()) << "at " << step.atMS;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, std::get<0>(step.want[i])) << "at " << step.atMS;
      EXPECT_EQ(got[i].active, std::get<1>(step.want[i])) << "at " << step.atMS;
      EXPECT_EQ(got[i].seconds, std::get<2>(step.want[i])) << "at " << step.atMS;
      EXPECT_EQ(got[i].link, core::LinkId::send);
    }
  }
  const Alarm failing{Alarm::Kind::linkFailing, core::LinkId::receive2, true, 61, 5, "sem rota"};
  const auto j = nlohmann::json::parse(failing.json());
  EXPECT_EQ(j["event"], "link_failing");
  EXPECT_EQ(j["link"], "receive2");
  EXPECT_EQ(j["last_error"], "sem rota");
}

// The links as a test plays them: a phase the test sets, read by the
// notifier's watcher, which also counts its looks.
struct Script {
  std::atomic<int> phase{0};  // 0 sound, 1 dead air, 2 sound again
  std::atomic<int> reads{0};
  app::SnapshotReader reader() {
    return [this](int64_t) {
      ++reads;
      return links(core::LinkState::connected, true, phase.load() == 1, phase.load() == 1 ? 3 : 0);
    };
  }
};

class AlarmNotifierTest : public fixture::FolderTest<testing::Test> {
 protected:
  std::string log() const { return fixture::readFile(dir_ / "divadir.log"); }
  app::AlarmOptions options(std::string url) const {
    app::AlarmOptions o;
    o.url = std::move(url);
    o.logDir = dir_;
    o.lookEvery = 50ms;
    o.retryPause = 100ms;
    o.requestTimeout = 2s;
    return o;
  }
};

TEST_F(AlarmNotifierTest, AnHttpsReceiverGetsExactlyOneStartAndOneEnd) {
  auto server = testsupport::TestHttpServer::start({.tls = true}, [](const testsupport::ReceivedRequest&) {
    testsupport::CannedResponse r;
    r.status = 204;
    return r;
  });
  ASSERT_TRUE(server) << server.error().text;
  Script script;
  auto o = options((*server)->url("/gancho/SEGREDO?chave=OUTRO"));
  o.extraCaFile = (*server)->caFile();
  auto notifier = app::AlarmNotifier::start(script.reader(), o);
  ASSERT_TRUE(notifier) << notifier.error().text;
  std::this_thread::sleep_for(300ms);
  script.phase = 1;
  std::this_thread::sleep_for(500ms);
  script.phase = 2;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((*server)->requestCount() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);  // and nothing more comes
  notifier->reset();

  const auto requests = (*server)->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/gancho/SEGREDO?chave=OUTRO");
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    const auto j = nlohmann::json::parse(requests[i].body);
    EXPECT_EQ(j["event"], "dead_air");
    EXPECT_EQ(j["link"], "send");
    EXPECT_EQ(j["active"], i == 0);
  }
  EXPECT_EQ(log().find("SEGREDO"), std::string::npos);
}

TEST_F(AlarmNotifierTest, AnUnreachableReceiverIsRetriedABoundedNumberOfTimesAndBlocksNothing) {
  // One that never answers (its answer would come after a minute) and one
  // that is not there at all.
  auto silent = testsupport::TestHttpServer::start({.tls = true}, [](const testsupport::ReceivedRequest&) {
    testsupport::CannedResponse r;
    r.status = 204;
    r.delayBeforeHead = 60s;
    return r;
  });
  ASSERT_TRUE(silent) << silent.error().text;
  auto gone = testsupport::TestHttpServer::start({.tls = true}, [](const testsupport::ReceivedRequest&) {
    return testsupport::CannedResponse{};
  });
  ASSERT_TRUE(gone);
  const std::string goneURL = (*gone)->url("/gancho/SEGREDO?chave=OUTRO");
  gone->reset();

  for (const std::string& url : {(*silent)->url("/gancho/SEGREDO?chave=OUTRO"), goneURL}) {
    Script script;
    auto o = options("https://usuario:SENHA@" + url.substr(8));
    o.extraCaFile = (*silent)->caFile();
    o.requestTimeout = 1s;
    o.attempts = 2;
    auto notifier = app::AlarmNotifier::start(script.reader(), o);
    ASSERT_TRUE(notifier) << notifier.error().text;
    script.phase = 1;
    std::this_thread::sleep_for(1s);
    // While the poster waits on the receiver, the watcher keeps looking.
    const int before = script.reads.load();
    std::this_thread::sleep_for(1s);
    EXPECT_GE(script.reads.load() - before, 10) << url;
    script.phase = 2;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (log().find("Alarme não entregue") == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    // Going stops a POST under way at once.
    const auto stopAt = std::chrono::steady_clock::now();
    notifier->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 3s);
  }
  const std::string l = log();
  EXPECT_NE(l.find("Alarme não entregue a https://127.0.0.1:"), std::string::npos) << l;
  EXPECT_NE(l.find("após 2 tentativas"), std::string::npos) << l;
  for (const char* secret : {"SEGREDO", "OUTRO", "SENHA", "usuario"}) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  // Two attempts per alarm at the silent one, no more.
  EXPECT_LE((*silent)->requestCount(), 4u);
  EXPECT_GE((*silent)->requestCount(), 2u);
}

}  // namespace
