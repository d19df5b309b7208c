// Alarms that reach the engineer: a JSON POST to config.ini's alarm_url when
// a link's dead air starts and ends, and when a link the operator started
// has not been connected for longer than a minute and when it is again.
//
//   auto alarms = app::AlarmNotifier::start(read, {.url = cfg.AlarmURL, .logDir = dir});
//   ...                        // runs on its own two tasks
//   alarms->reset();           // before what `read` reads goes
//
// Two tasks: the watcher looks at the snapshots twice a second and queues
// what changed (AlarmWatch); the poster sends each alarm, retrying a bounded
// number of times. A receiver that is slow or gone delays only the poster:
// the watcher keeps looking, the queue is bounded (an alarm that finds it
// full is dropped and the log says so), and no link ever waits for either.
// The address's secret parts (user and password, path, query) are never
// written to the log: it names the receiver by scheme, host and port only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/status_service.h"
#include "base/channel.h"
#include "base/error.h"
#include "core/link_snapshot.h"

namespace app {

// The alarm address rule: https://, or http:// to a loopback host
// (127.0.0.0/8, [::1], localhost), where nothing crosses a network.
base::Status checkAlarmURL(std::string_view url);
// "https://host:port": what the log may say of the address.
std::string alarmURLForLog(std::string_view url);

struct Alarm {
  enum class Kind { deadAir, linkFailing };
  Kind kind = Kind::deadAir;
  core::LinkId link = core::LinkId::send;
  bool active = false;   // started (true) or ended (false)
  int64_t seconds = 0;   // how long the silence or the failure has lasted
  int64_t atMS = 0;
  std::string lastError;  // linkFailing: why the last attempt ended

  // {"program":…,"event":"dead_air"|"link_failing","link":…,"name":…,"active":…,
  //  "seconds":N,"time_ms":T,"text":…[,"last_error":…]}
  std::string json() const;
};

// The rule, without a clock or a thread: what changed since the last look.
class AlarmWatch {
 public:
  explicit AlarmWatch(int64_t failingAfterMS) : failingAfterMS_(failingAfterMS) {}
  std::vector<Alarm> step(const core::LinkSnapshots& links, int64_t nowMS);

 private:
  struct PerLink {
    bool deadAir = false;
    int64_t downSinceMS = 0;  // started but not connected since (0: connected or not started)
    bool failingAlarm = false;
  };
  const int64_t failingAfterMS_;
  std::array<PerLink, core::kLinkCount> links_{};
};

struct AlarmOptions {
  std::string url;
  std::filesystem::path logDir;  // where divadir.log gets the alarms that could not be delivered
  std::chrono::milliseconds failingAfter{60'000};
  std::chrono::milliseconds lookEvery{500};
  int attempts = 3;  // per alarm
  std::chrono::milliseconds retryPause{2'000};
  std::chrono::milliseconds requestTimeout{5'000};  // one attempt, connection included
  std::size_t queueCapacity = 32;
  // Tests only: also trust this certificate authority.
  std::filesystem::path extraCaFile;
};

class AlarmNotifier {
 public:
  // An error when the address breaks the rule (checkAlarmURL).
  static base::Result<std::unique_ptr<AlarmNotifier>> start(SnapshotReader read, AlarmOptions options);
  // Stops both tasks: a POST under way is abandoned at once.
  ~AlarmNotifier();
  AlarmNotifier(const AlarmNotifier&) = delete;
  AlarmNotifier& operator=(const AlarmNotifier&) = delete;

 private:
  AlarmNotifier(SnapshotReader read, AlarmOptions options);
  void watch(std::stop_token stop);
  void post(std::stop_token stop);
  void log(const std::string& line);

  const SnapshotReader read_;
  const AlarmOptions options_;
  const std::string logName_;
  base::Channel<Alarm> queue_;
  std::jthread poster_;
  std::jthread watcher_;  // last: stops first, then the poster
};

// The alarms config.ini asks for (alarm_url), reading `engine`'s snapshots
// and logging where the engine logs; nullptr when no address is set, an
// error when it breaks the rule.
base::Result<std::unique_ptr<AlarmNotifier>> startAlarmsFor(Engine& engine, const core::config& c);

}  // namespace app
