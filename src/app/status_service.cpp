/*
 * Takes link snapshots on a timer, renders them into three texts and lets the status server hand
 * out copies. StatusService::start takes a first sample, starts the sampler thread and only then
 * the server. From there the sampler replaces the texts and the server's thread reads them, with
 * mu_ between the two. The reader, and the engine behind it, must stay alive until the service is
 * destroyed.
 */
#include "app/status_service.h"

#include <condition_variable>
#include <cstdlib>

#include "app/engine.h"
#include "base/clock.h"
#include "core/session_log.h"

namespace app {

base::Result<StatusSettings> statusSettingsOf(const core::config& c) {
  StatusSettings s;
  s.address = c.StatusAddress;
  // A variable that is set but empty counts as unset, so the stored digest still applies. When the
  // variable holds a token, the stored digest is not even parsed.
  if (const char* token = std::getenv(kStatusTokenVariable); token != nullptr && *token != '\0') {
    auto d = tokenDigest(token);
    if (!d) return std::unexpected(d.error());
    s.token = *d;
  } else if (!c.StatusTokenSHA256.empty()) {
    auto d = parseTokenDigest(c.StatusTokenSHA256);
    if (!d) return std::unexpected(d.error());
    s.token = *d;
  }
  return s;
}

StatusService::StatusService(SnapshotReader read) : read_(std::move(read)) {}

base::Result<std::unique_ptr<StatusService>> StatusService::start(Engine& engine, const StatusSettings& settings) {
  return start([&engine](int64_t nowMS) { return engine.snapshots(nowMS); }, settings);
}

base::Result<std::unique_ptr<StatusService>> StatusService::start(SnapshotReader read,
                                                                  const StatusSettings& settings) {
  auto endpoint = parseStatusAddress(settings.address);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::unique_ptr<StatusService> s(new StatusService(std::move(read)));
  // The first texts before the first request can come.
  s->sample(base::unixMillis());
  s->sampler_ = std::jthread([p = s.get()](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so a time-out gives false and runs the body. A stop request
    // wakes the wait at once and also gives false, hence the check before sampling.
    while (!cv.wait_for(lock, stop, std::chrono::milliseconds(kStatusSampleMS), [] { return false; })) {
      if (stop.stop_requested()) break;
      p->sample(base::unixMillis());
    }
  });
  auto server = StatusServer::start(*endpoint, settings.token, *s, settings.limits);
  // Returning here destroys s, whose destructor stops and joins the sampler already running;
  // server_ is still null then.
  if (!server) return std::unexpected(server.error());
  s->server_ = std::move(*server);
  return s;
}

StatusService::~StatusService() {
  server_.reset();
  sampler_.request_stop();
  sampler_ = {};
}

void StatusService::sample(int64_t nowMS) {
  const core::LinkSnapshots links = read_(nowMS);
  if (nowMS >= nextHistoryMS_) {
    history_.record(links, nowMS);
    // The next history sample is due 1000 - 250 = 750 ms on: after one at 10000, the round at
    // 10500 is skipped and the one near 11000 is recorded, even if it comes a little early.
    nextHistoryMS_ = nowMS + kHistorySampleMS - kStatusSampleMS / 2;
  }
  const LinkUptimes up = history_.uptimes();
  std::string status = app::statusJson(links, up, nowMS);
  std::string metrics = app::metricsText(links, up, nowMS);
  std::string history = history_.json();
  // Taken only after rendering, so a request waits for three moves at most and the texts change
  // together.
  std::lock_guard lock(mu_);
  status_ = std::move(status);
  metrics_ = std::move(metrics);
  historyText_ = std::move(history);
}

std::string StatusService::statusJson() {
  std::lock_guard lock(mu_);
  return status_;
}

std::string StatusService::metricsText() {
  std::lock_guard lock(mu_);
  return metrics_;
}

std::string StatusService::historyJson() {
  std::lock_guard lock(mu_);
  return historyText_;
}

std::unique_ptr<StatusService> startStatusForWindow(Engine& engine, const core::config& c) {
  if (c.StatusAddress.empty()) return nullptr;
  core::SessionLog log = core::openLogIn(engine.options().logDir);
  auto settings = statusSettingsOf(c);
  if (!settings) {
    log.write("Servidor de status não iniciado: " + settings.error().text + "\n");
    return nullptr;
  }
  auto started = StatusService::start(engine, *settings);
  if (!started) {
    log.write("Servidor de status não iniciado: " + started.error().text + "\n");
    return nullptr;
  }
  log.printf("Servidor de status na porta %u de %s\n", static_cast<unsigned>((*started)->port()),
             c.StatusAddress.c_str());
  return std::move(*started);
}

}  // namespace app
