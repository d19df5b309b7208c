/*
 * Runs a background loop that waits under a mutex and then looks at every link with the mutex
 * released. A look reads each link's snapshot, passes its meter fields to that link's
 * DeadAirWatch, publishes the outcome in atomics for callers of deadAir, and logs and reports
 * alarm changes. The watches and the next statistics time belong to the task alone and have no
 * lock, so nothing else may touch them once it runs. The remaining functions format the Portuguese
 * log lines.
 */
#include "app/link_monitor.h"

#include <cinttypes>
#include <cstdio>

#include "base/clock.h"
#include "core/session_log.h"

namespace app {

// Reports each transition once. With a limit of 10000 ms and silence since 5000, a look at 14750
// returns none, one at 15000 returns started, and later ones return none until the silence ends.
DeadAirWatch::Change DeadAirWatch::step(int64_t nowMS, int64_t limitMS, bool connected, int64_t updated,
                                        int64_t silentSince) {
  // An update time of 0 counts as not fed, and so does one older than kMeterStaleMS; an old "not
  // silent" reading therefore cannot hide that the audio stopped.
  const bool fed = updated != 0 && nowMS - updated <= audio::kMeterStaleMS;
  const bool silent = connected && (!fed || silentSince != 0);
  // Forgetting the start here means that even a short return of sound makes the next silence count
  // from the beginning.
  if (!silent || limitMS <= 0) {
    quietSince_ = 0;
    if (!on_) return Change::none;
    on_ = false;
    return connected ? Change::ended : Change::endedDisconnected;
  }
  // The silence began with the meter's first silent block when the meter
  // knows it; otherwise (nothing fed) when we first saw it.
  if (quietSince_ == 0) quietSince_ = fed && silentSince <= nowMS ? silentSince : nowMS;
  if (!on_ && nowMS - quietSince_ >= limitMS) {
    on_ = true;
    return Change::started;
  }
  return Change::none;
}

// The names are literals, so their data ends in a NUL.
const char* linkLogName(core::LinkId link) { return core::linkNames(link).log.data(); }

namespace {

// One decimal with a comma, as the operators read numbers.
std::string decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s(buf);
  for (char& c : s) {
    if (c == '.') c = ',';
  }
  return s;
}

}  // namespace

// The temporary strings from decimal live until the snprintf call ends, so their pointers are
// valid for it. For example, 12.34 is printed as "12,3".
std::string srtStatsLogLine(core::LinkId link, const transport::SrtStats& s) {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "Estatísticas SRT (%s): RTT %s ms, envio %s kb/s, recepção %s kb/s, perdidos %" PRId64
                ", retransmitidos %" PRId64 ", descartados %" PRId64 ", buffer de recepção %d ms (%d pacotes)\n",
                linkLogName(link), decimal(s.rttMS).c_str(), decimal(s.sendKbps).c_str(),
                decimal(s.recvKbps).c_str(), s.lost, s.retransmitted, s.dropped, s.recvBufferMS,
                s.recvBufferPackets);
  return buf;
}

std::string pathStatsLogLine(core::LinkId link, const core::PathSnapshot& p) {
  std::string line = std::string("Caminho ") + core::pathLogName(p.path) + " (" + linkLogName(link) + "): " +
                     (p.up ? "no ar" : "fora do ar");
  char buf[200];
  if (p.srt) {
    std::snprintf(buf, sizeof buf, ", RTT %s ms, perdidos %" PRId64 ", retransmitidos %" PRId64 ", descartados %" PRId64,
                  decimal(p.srt->rttMS).c_str(), p.srt->lost, p.srt->retransmitted, p.srt->dropped);
    line += buf;
  }
  // The same counter means messages sent on the send link and packets delivered first on a receive
  // link; only the latter has dropped copies to show.
  if (link == core::LinkId::send) {
    std::snprintf(buf, sizeof buf, ", mensagens enviadas %" PRId64 "\n", p.packetsFirst);
  } else {
    std::snprintf(buf, sizeof buf, ", pacotes entregues primeiro %" PRId64 ", cópias descartadas %" PRId64 "\n",
                  p.packetsFirst, p.packetsDuplicate);
  }
  return line + buf;
}

std::string deadAirLogLine(core::LinkId link, DeadAirWatch::Change change, int64_t seconds) {
  char buf[160];
  switch (change) {
    case DeadAirWatch::Change::started:
      std::snprintf(buf, sizeof buf, "Silêncio no ar (%s): sem áudio há %" PRId64 " s\n", linkLogName(link), seconds);
      break;
    case DeadAirWatch::Change::ended:
      std::snprintf(buf, sizeof buf, "Fim do silêncio no ar (%s): o áudio voltou após %" PRId64 " s\n",
                    linkLogName(link), seconds);
      break;
    case DeadAirWatch::Change::endedDisconnected:
      std::snprintf(buf, sizeof buf, "Fim do silêncio no ar (%s): o link saiu do ar após %" PRId64 " s\n",
                    linkLogName(link), seconds);
      break;
    case DeadAirWatch::Change::none: return {};
  }
  return buf;
}

// The statistics time is set before the task starts, since the task reads it without a lock. The
// task may call the reader before this constructor returns, so whatever the reader uses must
// already exist.
LinkMonitor::LinkMonitor(std::filesystem::path logDir, core::LinkEvents& events, LinkReader read)
    : logDir_(std::move(logDir)), events_(events), read_(std::move(read)) {
  nextStatsLogMS_ = base::unixMillis() + kStatsLogPeriodMS;
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// The join waits for a look in progress, including its log writes and the event handler it calls.
LinkMonitor::~LinkMonitor() {
  task_.request_stop();
  wake_.notify_all();
  if (task_.joinable()) task_.join();
}

// Setting the flag under the mutex keeps a change from slipping in between the task's test of it
// and its sleep. During a look the flag stays set, and the next wait returns at once.
void LinkMonitor::linkChanged() {
  {
    std::lock_guard lock(mu_);
    changed_ = true;
  }
  wake_.notify_all();
}

// The seconds are counted to the caller's time, so they grow between looks, and they can be above
// 0 before the alarm is on. Silence since 4000 read at 9900 gives 5.
DeadAirReading LinkMonitor::deadAir(core::LinkId link, int64_t nowMS) const {
  const std::size_t i = core::linkIndex(link);
  const int64_t since = quietSinceMS_[i].load();
  return DeadAirReading{alarmOn_[i].load(), since == 0 ? 0 : (nowMS - since) / 1000};
}

// The task calls this with the mutex held, so the reader must not call linkChanged, which would
// lock it again. An alarm still on counts too, so that the looks go on until its end has been
// reported.
bool LinkMonitor::watching() const {
  const int64_t nowMS = base::unixMillis();
  for (const core::LinkId link : core::kAllLinks) {
    if (watches_[core::linkIndex(link)].alarmOn() || read_(link, nowMS).state == core::LinkState::connected) {
      return true;
    }
  }
  return false;
}

void LinkMonitor::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto changed = [this] { return changed_; };
    if (watching()) {
      wake_.wait_for(lock, stop, std::chrono::milliseconds(kMonitorTickMS), changed);
    } else {
      wake_.wait(lock, stop, changed);
    }
    // Cleared before the look rather than after it, so a change that arrives during the look gets
    // another one.
    changed_ = false;
    if (stop.stop_requested()) break;
    // The look runs unlocked: the front may answer a dead-air event with a
    // link change, which tells this monitor again from the same thread.
    lock.unlock();
    tick(base::unixMillis());
    lock.lock();
  }
}

void LinkMonitor::tick(int64_t nowMS) {
  const int64_t limitMS = deadAirMS_.load();
  const bool statsDue = nowMS >= nextStatsLogMS_;
  std::string lines;
  for (const core::LinkId link : core::kAllLinks) {
    const core::LinkSnapshot l = read_(link, nowMS);
    const std::size_t i = core::linkIndex(link);
    DeadAirWatch& watch = watches_[i];
    // The length is read before the step that ends it forgets it.
    const int64_t lasted = watch.silentSeconds(nowMS);
    const auto change = watch.step(nowMS, limitMS, l.state == core::LinkState::connected, l.levels.updatedMS,
                                   l.levels.silentSinceMS);
    // Published before the event below, so a handler that asks deadAir gets the state it is being
    // told about.
    alarmOn_[i].store(watch.alarmOn());
    quietSinceMS_[i].store(watch.quietSince());
    // Lines of all links are gathered and written together after the loop, so the log is opened
    // once for them.
    if (statsDue && l.srt) lines += srtStatsLogLine(link, *l.srt);
    if (statsDue && l.state == core::LinkState::connected) {
      for (const core::PathSnapshot& p : l.paths) lines += pathStatsLogLine(link, p);
    }
    if (change == DeadAirWatch::Change::none) continue;
    const bool started = change == DeadAirWatch::Change::started;
    // A start is measured after the step, which may only then have set when the silence began; an
    // end needs the length saved before it.
    const int64_t seconds = started ? watch.silentSeconds(nowMS) : lasted;
    if (auto log = core::openLogIn(logDir_)) log.write(deadAirLogLine(link, change, seconds));
    events_.deadAir(link, started, seconds);
  }

  if (!statsDue) return;
  // Counted from this look, not from the missed due time, so a long sleep is followed by one
  // report and not by a burst. It moves on even when there was nothing to write.
  nextStatsLogMS_ = nowMS + kStatsLogPeriodMS;
  if (lines.empty()) return;
  if (auto log = core::openLogIn(logDir_)) log.write(lines);
}

}  // namespace app
