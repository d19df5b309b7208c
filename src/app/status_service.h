// The status service of a front: the status server (status_server.h) fed by
// a sampler task that reads the engine's snapshots twice a second, keeps the
// ten-minute history and renders the answers the server hands out. The
// server's requests only copy those texts, so no request reaches the engine.
//
//   auto status = app::StatusService::start(engine, settings);   // settings: from config.ini / the CLI
//   if (!status) report(status.error().text);
//   ... (*status)->port() ...
//   status->reset();   // before the engine goes: the server, then the sampler
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/status_report.h"
#include "app/status_server.h"
#include "core/config.h"
#include "core/link_snapshot.h"

namespace app {

class Engine;

inline constexpr int64_t kStatusSampleMS = 500;

struct StatusSettings {
  std::string address;  // host:port; empty: no server
  std::optional<platform::Sha256Digest> token;
  StatusLimits limits;
};

// The settings of config.ini (status_address, status_token_sha256), with the
// token given in the environment (DIVADIR_STATUS_TOKEN) taking the stored
// digest's place, so a token need never be written down. An invalid digest
// is an error.
base::Result<StatusSettings> statusSettingsOf(const core::config& c);
inline constexpr const char* kStatusTokenVariable = "DIVADIR_STATUS_TOKEN";

// How a link reads at a moment: the engine's snapshots, or a test's.
using SnapshotReader = std::function<core::LinkSnapshots(int64_t nowMS)>;

class StatusService final : public StatusContent {
 public:
  // Starts the sampler and the server; an error when the address is invalid,
  // not loopback without a token, or cannot be bound.
  static base::Result<std::unique_ptr<StatusService>> start(SnapshotReader read, const StatusSettings& settings);
  static base::Result<std::unique_ptr<StatusService>> start(Engine& engine, const StatusSettings& settings);
  // The server first (no request under way after it), then the sampler.
  ~StatusService() override;

  uint16_t port() const { return server_->port(); }

  std::string statusJson() override;
  std::string metricsText() override;
  std::string historyJson() override;

 private:
  explicit StatusService(SnapshotReader read);
  void sample(int64_t nowMS);

  const SnapshotReader read_;
  StatusHistory history_;
  std::mutex mu_;  // guards the texts below
  std::string status_;
  std::string metrics_;
  std::string historyText_;
  int64_t nextHistoryMS_ = 0;  // the sampler's own
  std::jthread sampler_;
  std::unique_ptr<StatusServer> server_;  // last: goes first
};

// The window programs' start: config.ini's address, no server when it is
// unset. The window has no place for the outcome: the session log says where
// the server listens, or why it does not.
std::unique_ptr<StatusService> startStatusForWindow(Engine& engine, const core::config& c);

}  // namespace app
