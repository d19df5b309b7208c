// The read-only status server: GET /, /pagina.js, /status, /metrics and
// /historico, nothing else, over libmicrohttpd.
//
//   auto endpoint = app::parseStatusAddress("127.0.0.1:9100");
//   auto server = app::StatusServer::start(*endpoint, std::nullopt, content);
//   ... (*server)->port() ...            // the server answers on its own thread
//   server->reset();                      // stops it; no answer is under way after
//
// Why libmicrohttpd: it is Debian's own on Linux and builds with MinGW from
// Debian's source (scripts/windows-microhttpd); one internal thread polls
// every connection, so a thousand clients cost sockets and memory, not
// threads; and it bounds what a hostile client can hold (connections in
// all and per address, memory per connection, which caps a request's
// headers, and an idle time-out). What it lacks, a deadline for a whole
// request, which cuts off a client that trickles its headers a byte at a
// time, this server adds (StatusLimits::requestDeadline).
//
// Nothing a request says changes a link or a setting: the server only hands
// out the texts StatusContent renders from the engine's snapshots, which the
// status service takes on its own clock, so a flood of requests never
// reaches a link's lock or an audio thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/sha256.h"

namespace app {

// A status address: "host:port" with an IPv4 literal, "[IPv6 literal]" or
// "localhost" (127.0.0.1) as the host; port 0 lets the system choose.
struct StatusEndpoint {
  std::string host;  // the literal, without brackets
  uint16_t port = 0;
  bool ipv6 = false;
  bool loopback = false;  // 127.0.0.0/8 or ::1: reachable from this machine only
};
base::Result<StatusEndpoint> parseStatusAddress(std::string_view text);

// The bearer token a client that is not on loopback must present, kept as
// its SHA-256 (config.ini's "status_token_sha256", 64 hexadecimal digits).
base::Result<platform::Sha256Digest> parseTokenDigest(std::string_view hex);
base::Result<platform::Sha256Digest> tokenDigest(std::string_view token);
// Whether `presented` is the token of `want`; the time taken does not depend
// on where the two differ.
bool tokenMatches(std::string_view presented, const platform::Sha256Digest& want);

// What the server hands out; called on the server's thread, so each call
// must be quick and take no lock a link holds.
class StatusContent {
 public:
  virtual ~StatusContent() = default;
  virtual std::string statusJson() = 0;
  virtual std::string metricsText() = 0;
  virtual std::string historyJson() = 0;
};

struct StatusLimits {
  unsigned connections = 64;  // in all; more are closed as they come in
  unsigned perAddress = 16;   // from one client address
  // Memory of one connection, which bounds a request's line and headers.
  std::size_t memoryPerConnection = 32 * 1024;
  unsigned idleSeconds = 10;  // a connection that sends nothing for so long is closed
  // From a connection's start (or its previous request) to a whole request:
  // longer, and it is cut off however steadily it trickles.
  std::chrono::milliseconds requestDeadline{10'000};
};

class StatusServer {
 public:
  // Listens on `endpoint`. An address that is not loopback is refused
  // without a token; with a token every request but the page's own files
  // must carry it ("Authorization: Bearer …").
  static base::Result<std::unique_ptr<StatusServer>> start(const StatusEndpoint& endpoint,
                                                           std::optional<platform::Sha256Digest> token,
                                                           StatusContent& content, StatusLimits limits = {});
  // Stops listening, closes every connection and joins the server's threads.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  uint16_t port() const;

  struct Impl;

 private:
  explicit StatusServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace app
