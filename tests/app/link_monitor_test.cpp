// The dead-air rule and the session log lines of the link monitor, and how
// its task wakes. The task with real links is exercised end to end
// (tests/e2e/link_stats_e2e_test.cpp).
#include "app/link_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/link_events.h"
#include "support/test_folder.h"

namespace {

using Change = app::DeadAirWatch::Change;

// One look at the link: time, whether connected, the meter's updated and silentSince.
struct Look {
  int64_t now;
  bool connected;
  int64_t updated;
  int64_t silentSince;
  Change want;
};

struct WatchCase {
  const char* name;
  int64_t limitMS;
  std::vector<Look> looks;
};

TEST(DeadAirWatch, StartsOnceAfterTheLimitAndEndsOnce) {
  const WatchCase cases[] = {
      {"SilenceLongerThanTheLimitThenSound",
       5000,
       {{1000, true, 1000, 0, Change::none},
        {2000, true, 2000, 1500, Change::none},      // silent since 1500
        {6400, true, 6400, 1500, Change::none},      // 4.9 s
        {6500, true, 6500, 1500, Change::started},   // 5 s from the meter's first silent block
        {9000, true, 9000, 1500, Change::none},      // once
        {9250, true, 9250, 0, Change::ended},
        {9500, true, 9500, 0, Change::none}}},
      {"ShortPausesNeverStart",
       3000,
       {{0, true, 0 + 1, 1, Change::none},
        {2900, true, 2900, 1, Change::none},
        {3000, true, 3000, 0, Change::none},
        {3250, true, 3250, 3250, Change::none},
        {6000, true, 6000, 3250, Change::none}}},
      {"NothingFeedsTheMeterCountsAsSilence",
       1000,
       {{10000, true, 9000, 0, Change::none},        // stale since 9.4 s: first seen now
        {10900, true, 9000, 0, Change::none},
        {11000, true, 0, 0, Change::started},        // cleared by the expiry, still silent
        {11250, true, 11250, 0, Change::ended}}},
      {"LeavingTheConnectedStateEndsIt",
       1000,
       {{0, true, 1, 1, Change::none},
        {500, true, 500, 1, Change::none},
        {1250, true, 1250, 1, Change::started},
        {1500, false, 0, 0, Change::endedDisconnected},
        {5000, false, 0, 0, Change::none}}},          // not connected is no dead air
      {"SwitchedOffWhileOnEnds",
       1000,
       {{0, true, 1, 1, Change::none}, {1250, true, 1250, 1, Change::started}}},
      {"OffNeverStarts", 0, {{0, true, 1, 1, Change::none}, {100000, true, 100000, 1, Change::none}}},
  };
  // Wall-clock milliseconds, as the meters hold them (0 means "never").
  constexpr int64_t kBase = 1'700'000'000'000;
  const auto at = [](int64_t t) { return t == 0 ? 0 : kBase + t; };
  for (const WatchCase& c : cases) {
    app::DeadAirWatch w;
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      const Look& l = c.looks[i];
      EXPECT_EQ(w.step(kBase + l.now, c.limitMS, l.connected, at(l.updated), at(l.silentSince)), l.want)
          << c.name << ", look " << i;
    }
  }
  app::DeadAirWatch w;
  ASSERT_EQ(w.step(1250, 1000, true, 1250, 1), Change::started);
  EXPECT_EQ(w.silentSeconds(3250), 3);
  EXPECT_EQ(w.step(3250, 0, true, 3250, 1), Change::ended) << "switched off while on";
}

TEST(LinkMonitorLines, PortugueseWithDecimalComma) {
  transport::SrtStats s;
  s.rttMS = 12.34;
  s.sendKbps = 0;
  s.recvKbps = 101.25;
  s.lost = 7;
  s.retransmitted = 6;
  s.dropped = 1;
  s.recvBufferMS = 280;
  s.recvBufferPackets = 23;
  EXPECT_EQ(app::srtStatsLogLine(core::LinkId::receive2, s),
            "Estatísticas SRT (recepção 2): RTT 12,3 ms, envio 0,0 kb/s, recepção 101,2 kb/s, perdidos 7, "
            "retransmitidos 6, descartados 1, buffer de recepção 280 ms (23 pacotes)\n");
  EXPECT_EQ(app::deadAirLogLine(core::LinkId::send, Change::started, 30), "Silêncio no ar (envio): sem áudio há 30 s\n");

  // A path's line: its figures while it has a sample, its counts in the
  // words of the link's direction.
  core::PathSnapshot a{.path = core::PathId::a, .up = true, .srt = s, .packetsFirst = 2900, .packetsDuplicate = 0};
  const core::PathSnapshot b{.path = core::PathId::b, .up = false, .downSinceMS = 1, .packetsFirst = 40,
                             .packetsDuplicate = 2861};
  EXPECT_EQ(app::pathStatsLogLine(core::LinkId::send, a),
            "Caminho A (envio): no ar, RTT 12,3 ms, perdidos 7, retransmitidos 6, descartados 1, "
            "mensagens enviadas 2900\n");
  EXPECT_EQ(app::pathStatsLogLine(core::LinkId::receive1, b),
            "Caminho B (recepção 1): fora do ar, pacotes entregues primeiro 40, cópias descartadas 2861\n");
  EXPECT_EQ(app::deadAirLogLine(core::LinkId::receive1, Change::ended, 42),
            "Fim do silêncio no ar (recepção 1): o áudio voltou após 42 s\n");
  EXPECT_EQ(app::deadAirLogLine(core::LinkId::receive1, Change::endedDisconnected, 3),
            "Fim do silêncio no ar (recepção 1): o link saiu do ar após 3 s\n");
}

// The task sleeps while no link is connected; a link that connects later is
// watched from the change the engine reports, to its dead air and back.
TEST(LinkMonitorTask, WatchesALinkFromTheChangeThatConnectsIt) {
  using namespace std::chrono_literals;
  struct DeadAirEvents final : core::LinkEvents {
    void linkChanged(core::LinkId) override {}
    void inputsScanned() override {}
    void outputsScanned() override {}
    void updateNoticeWaiting() override {}
    void deadAir(core::LinkId link, bool started, std::int64_t) override {
      std::lock_guard lock(mu);
      seen.push_back({link, started});
      cv.notify_all();
    }
    bool waitFor(std::size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 20s, [&] { return seen.size() >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<core::LinkId, bool>> seen;
  } events;

  fixture::TempFolder dir;
  std::atomic<bool> connected{false};
  // The links' meters are never fed: a connected link is dead air.
  app::LinkMonitor monitor(dir.path(), events, [&](core::LinkId link, int64_t) {
    core::LinkSnapshot s;
    s.link = link;
    if (link == core::LinkId::receive1 && connected.load()) s.state = core::LinkState::connected;
    return s;
  });
  monitor.setDeadAirSeconds(1);
  std::this_thread::sleep_for(2 * std::chrono::milliseconds(app::kMonitorTickMS));  // asleep by now

  connected.store(true);
  monitor.linkChanged();
  ASSERT_TRUE(events.waitFor(1)) << "a link connected after the start is never watched";
  connected.store(false);
  monitor.linkChanged();
  ASSERT_TRUE(events.waitFor(2)) << "the alarm of a link that left never ends";
  std::lock_guard lock(events.mu);
  const std::vector<std::pair<core::LinkId, bool>> want{{core::LinkId::receive1, true}, {core::LinkId::receive1, false}};
  EXPECT_EQ(events.seen, want);
}

}  // namespace
