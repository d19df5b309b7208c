/*
 * Compares successive link snapshots, turns changes in dead air and connection into alarms and
 * posts them as JSON to one configured address. The watcher task owns the comparison state and
 * fills the queue; the poster task drains it through one HTTP client, so the queue is the only
 * thing both of them change. The address is checked before either task exists, and destruction
 * ends the watcher before the poster. An alarm that fails all its attempts ends as a line in the
 * log.
 */
#include "app/alarm_notifier.h"

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/engine.h"
#include "app/link_json.h"
#include "app/link_monitor.h"
#include "app/status_server.h"
#include "base/clock.h"
#include "base/text.h"
#include "core/session_log.h"
#include "platform/http_client.h"

namespace app {

namespace {

struct UrlHost {
  std::string scheme;  // lower case
  std::string host;    // as written, brackets kept for IPv6
  std::string port;    // empty: the scheme's
};

std::optional<UrlHost> splitURL(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  UrlHost u;
  u.scheme = base::toLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // The path, query and fragment go first, so that an '@' or ':' inside them is not taken for part
  // of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The user information must go before the search for a port, because "u:p@host" has a colon of
  // its own.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 address is full of colons, so its end is the closing bracket; only what follows that
  // can be a port.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(rest.substr(0, close + 1));
    rest.remove_prefix(close + 1);
  } else {
    const size_t c = rest.find(':');
    u.host = std::string(rest.substr(0, c));
    rest = c == std::string_view::npos ? std::string_view{} : rest.substr(c);
  }
  if (!rest.empty()) {
    // Only reachable after a bracketed host, as in "[::1]x": the other branch leaves either
    // nothing or text that starts with the colon.
    if (rest.front() != ':') return std::nullopt;
    u.port = std::string(rest.substr(1));
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

bool loopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The status address parser wants a port too, so a dummy 0 is added. IPv6 results are turned
  // down here, which leaves "[::1]" above as the one accepted IPv6 spelling.
  const auto e = parseStatusAddress(host + ":0");
  return e && e->loopback && !e->ipv6;
}

// The parts of an address that may hold a secret: the user information, and
// the path with the query and fragment.
std::vector<std::string> secretParts(std::string_view url) {
  std::vector<std::string> out;
  const size_t colon = url.find("://");
  // With no scheme to split at, the whole text counts as secret.
  if (colon == std::string_view::npos) return {std::string(url)};
  std::string_view rest = url.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) out.emplace_back(authority.substr(0, at));
  // A lone "/" is left out: masking it would replace every slash in an error text.
  if (end != std::string_view::npos && rest.size() - end > 1) out.emplace_back(rest.substr(end));
  return out;
}

constexpr const char* kBadURLText = "alarm_url deve ser https:// (ou http:// para 127.0.0.1)";

}  // namespace

base::Status checkAlarmURL(std::string_view url) {
  const auto u = splitURL(url);
  if (!u) return base::fail(kBadURLText);
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && loopbackHost(u->host)) return {};
  return base::fail(kBadURLText);
}

std::string alarmURLForLog(std::string_view url) {
  const auto u = splitURL(url);
  if (!u) return "(endereço inválido)";
  return u->scheme + "://" + u->host + (u->port.empty() ? "" : ":" + u->port);
}

// The text is a ready sentence for people and the other fields are for programs. "last_error" is
// present only for a failing link, both when the alarm starts and when it ends.
std::string Alarm::json() const {
  nlohmann::json j;
  j["program"] = "DI Vadir Sonvale";
  j["event"] = kind == Kind::deadAir ? "dead_air" : "link_failing";
  j["link"] = linkEventName(link);
  j["name"] = linkLogName(link);
  j["active"] = active;
  j["seconds"] = seconds;
  j["time_ms"] = atMS;
  const std::string n = std::to_string(seconds);
  const std::string name = linkLogName(link);
  if (kind == Kind::deadAir) {
    j["text"] = active ? "Silêncio no ar (" + name + ") há " + n + " s"
                       : "Fim do silêncio no ar (" + name + ") após " + n + " s";
  } else {
    j["text"] = active ? "Link " + name + " sem conexão há " + n + " s"
                       : "Link " + name + " conectado de novo após " + n + " s";
    j["last_error"] = lastError;
  }
  // With the replace handler, bytes in the error text that are not valid UTF-8 become replacement
  // characters; the default handler would throw and end the poster task.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reports changes only, so a condition that lasts gives one alarm at its start and one at its end.
// The state per link is updated here at once, so the caller gets each alarm a single time and must
// call this from one thread.
std::vector<Alarm> AlarmWatch::step(const core::LinkSnapshots& links, int64_t nowMS) {
  std::vector<Alarm> out;
  for (const core::LinkSnapshot& s : links.links) {
    PerLink& p = links_[core::linkIndex(s.link)];
    if (s.deadAir != p.deadAir) {
      p.deadAir = s.deadAir;
      out.push_back({Alarm::Kind::deadAir, s.link, s.deadAir, s.deadAirSeconds, nowMS, {}});
    }
    // Any state other than connected counts as down, a first connection attempt included, as long
    // as the link is active.
    const bool down = s.active && s.state != core::LinkState::connected;
    if (down) {
      if (p.downSinceMS == 0) p.downSinceMS = nowMS;
      // The limit must be exceeded, not just reached: with 60000 ms and a look every 500 ms, a
      // link first seen down at 0 raises its alarm at about 60500 ms, reported as 60 seconds.
      if (!p.failingAlarm && nowMS - p.downSinceMS > failingAfterMS_) {
        p.failingAlarm = true;
        out.push_back({Alarm::Kind::linkFailing, s.link, true, (nowMS - p.downSinceMS) / 1000, nowMS, s.lastError});
      }
    } else {
      // Connected again, or stopped by the operator: either way the link no
      // longer fails, and a failing alarm ends.
      if (p.failingAlarm) {
        // The duration runs from the first look that found the link down, so it has to be computed
        // before downSinceMS is cleared. A short drop that never raised an alarm ends without one.
        out.push_back(
            {Alarm::Kind::linkFailing, s.link, false, (nowMS - p.downSinceMS) / 1000, nowMS, s.lastError});
      }
      p.failingAlarm = false;
      p.downSinceMS = 0;
    }
  }
  return out;
}

// logName_ reads options_, not the parameter, which has been moved from by then; this relies on
// options_ being declared before logName_.
AlarmNotifier::AlarmNotifier(SnapshotReader read, AlarmOptions options)
    : read_(std::move(read)), options_(std::move(options)), logName_(alarmURLForLog(options_.url)),
      queue_(options_.queueCapacity) {}

base::Result<std::unique_ptr<AlarmNotifier>> AlarmNotifier::start(SnapshotReader read, AlarmOptions options) {
  if (auto ok = checkAlarmURL(options.url); !ok) return std::unexpected(ok.error());
  std::unique_ptr<AlarmNotifier> n(new AlarmNotifier(std::move(read), std::move(options)));
  // The tasks hold a plain pointer to the object. It stays valid when the unique_ptr is moved to
  // the caller, since the object itself does not move.
  n->poster_ = std::jthread([p = n.get()](std::stop_token stop) { p->post(stop); });
  n->watcher_ = std::jthread([p = n.get()](std::stop_token stop) { p->watch(stop); });
  return n;
}

AlarmNotifier::~AlarmNotifier() {
  watcher_.request_stop();
  // Assigning an empty jthread joins the old one. Once the watcher has ended nothing more is
  // queued, and the queue can be closed before the poster is stopped and joined.
  watcher_ = {};
  queue_.close();
  poster_.request_stop();
  poster_ = {};
}

// Opens the log anew for each line, so the two tasks share no log object.
void AlarmNotifier::log(const std::string& line) {
  core::SessionLog l = core::openLogIn(options_.logDir);
  l.write(line + "\n");
}

void AlarmNotifier::watch(std::stop_token stop) {
  AlarmWatch rule(options_.failingAfter.count());
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  bool droppedBefore = false;
  while (!stop.stop_requested()) {
    for (Alarm& a : rule.step(read_(base::unixMillis()), base::unixMillis())) {
      // A dropped alarm is not offered again, because the rule has already recorded the change.
      // Only the first of a run of drops is logged; the next alarm that fits ends the run.
      if (!queue_.trySend(std::move(a))) {
        if (!droppedBefore) log("Alarme descartado: a fila para " + logName_ + " está cheia");
        droppedBefore = true;
      } else {
        droppedBefore = false;
      }
    }
    // Nobody notifies this variable: the predicate that is always false makes the wait last the
    // whole period, and only a stop request cuts it short. The mutex is there just because the
    // wait needs one.
    cv.wait_for(lock, stop, options_.lookEvery, [] { return false; });
  }
}

void AlarmNotifier::post(std::stop_token stop) {
  platform::HttpClientOptions http;
  http.handshakeTimeout = options_.requestTimeout;
  http.overallTimeout = options_.requestTimeout;
  http.extraCaFile = options_.extraCaFile;
  platform::HttpClient client(http);
  std::mutex m;
  std::condition_variable_any cv;
  while (true) {
    auto next = queue_.receive(stop);
    if (!next) return;
    platform::HttpRequest request;
    request.url = options_.url;
    request.headers = {{"Content-Type", "application/json"}, {"User-Agent", "DI Vadir Sonvale"}};
    request.postBody = next.value->json();
    request.bodyLimit = 4096;
    std::string why;
    bool delivered = false;
    // By default an alarm can hold the poster for about 19 s: three attempts of up to 5 s and two
    // pauses of 2 s. Later alarms wait in the queue meanwhile.
    for (int attempt = 1; attempt <= options_.attempts && !stop.stop_requested(); ++attempt) {
      const auto r = client.get(request, stop);
      if (r && r->status >= 200 && r->status < 300) {
        delivered = true;
        break;
      }
      // Any status outside 200 to 299 is a failed attempt too. Each failure overwrites the text,
      // so the log gives the reason of the last one.
      why = r ? "resposta " + std::to_string(r->status) : r.error().text;
      if (attempt < options_.attempts) {
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, options_.retryPause, [] { return false; });
      }
    }
    if (!delivered && !stop.stop_requested()) {
      // The address may carry a secret in its path or query, which an
      // error text could repeat: only the host part is ever written.
      for (const std::string& secret : secretParts(options_.url)) {
        // The ellipsis is three bytes in UTF-8, so the search goes on just after the one put in.
        for (size_t at = why.find(secret); at != std::string::npos; at = why.find(secret, at + 3)) {
          why.replace(at, secret.size(), "…");
        }
      }
      log("Alarme não entregue a " + logName_ + " após " + std::to_string(options_.attempts) +
          " tentativas: " + why);
    }
  }
}

base::Result<std::unique_ptr<AlarmNotifier>> startAlarmsFor(Engine& engine, const core::config& c) {
  // No address is a success that holds a null pointer, so callers must test the pointer as well as
  // the result.
  if (c.AlarmURL.empty()) return std::unique_ptr<AlarmNotifier>();
  AlarmOptions options;
  options.url = c.AlarmURL;
  options.logDir = engine.options().logDir;
  // The reader keeps a reference to the engine and runs on the watcher task, so the notifier must
  // be destroyed before the engine.
  return AlarmNotifier::start([&engine](int64_t nowMS) { return engine.snapshots(nowMS); }, std::move(options));
}

}  // namespace app
