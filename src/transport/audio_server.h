// Addressing the audio server: its host and port, the stream IDs, the SRT
// address handed to FFmpeg, and turning the host name into an IPv4 address.
//
// Receive sessions resolve through resolveAudioServer, which races the
// system resolver (given a 200 ms head start) against a DNS-over-HTTPS query
// and keeps the winner for its time-to-live in the address cache. The native
// Opus sender asks the system resolver alone (lookupAudioServerIPv4).
//
// One AudioServer is made by the engine (app::Engine) for the whole process
// (it holds the address cache); tests make their own, pointed at their relay
// on a loopback address and at their own DNS-over-HTTPS server.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "core/link_paths.h"
#include "core/link_values.h"
#include "platform/name_resolver.h"

namespace transport {

inline constexpr std::uint16_t kAudioServerPort = 8890;

// What resolveAudioServer allows itself: the system resolver's head start
// over the DNS-over-HTTPS query, and the limit for the whole race.
inline constexpr std::chrono::milliseconds kDohHeadStart{200};
inline constexpr std::chrono::seconds kResolveLimit{2};
// How long an address may be reused: the system resolver's answers, and the
// ceiling for a DNS-over-HTTPS record's TTL.
inline constexpr std::chrono::seconds kAddressTTL{60};
// The most of a DNS-over-HTTPS reply that is read.
inline constexpr std::size_t kDohBodyLimit = 64 * 1024;

inline constexpr const char* kNoServerAddressText = "endereço do servidor de áudio indisponível";
inline constexpr const char* kDohUnavailableText = "consulta de endereço indisponível";
inline constexpr const char* kDohNoAddressText = "servidor de áudio sem endereço disponível";
inline constexpr const char* kNoIPv4Text = "servidor de áudio sem endereço IPv4";

using IPv4 = std::array<std::uint8_t, 4>;

// "a.b.c.d", for logs and SRT addresses.
std::string ipv4Text(const IPv4& ip);

// Stream IDs as the audio server routes them: the send link publishes, a
// receive link reads.
std::string publishStreamID(std::string_view sendID);
std::string readStreamID(std::string_view receiveID);

// The result of one lookup attempt in the race.
struct answer {
  std::optional<IPv4> ip;
  std::optional<base::Error> err;
  std::chrono::seconds ttl{0};
};

// How a link's SRT caller turns the host into an address (AudioServer::
// lookup, used by SrtCaller::open).
enum class ServerLookup {
  system,  // lookupAudioServerIPv4: the system resolver alone, no cache (the Opus sender)
  raced,   // resolveAudioServer: the race and the address cache (the receive links)
};

// A DNS-over-HTTPS result: the address and how long it may be reused
// (already clamped to 0..60 s).
struct DohAddress {
  IPv4 ip{};
  std::chrono::seconds ttl{0};
};

// The last address resolveAudioServer found and until when it holds. Starts
// empty, expired. Its lock is held only to read or write it.
class AddressCache {
 public:
  // The address while `now` is before the expiry.
  std::optional<IPv4> get(base::Clock::time_point now) const;
  void put(const IPv4& ip, base::Clock::time_point expiry);
  // The expiry as it stands (for tests and diagnostics).
  base::Clock::time_point expiry() const;

 private:
  mutable std::mutex mu_;
  IPv4 ip_{};
  base::Clock::time_point expiry_ = base::Clock::time_point::min();
};

// Reads a DNS-over-HTTPS JSON reply (the body as read, at most 64 KiB):
// the first A record whose data is an IPv4 address, TTL clamped to 0..60 s.
// Member names match without regard to case; other members are ignored.
// Malformed JSON, a member of the wrong type or a body cut short is a
// decoding error; a reply without a usable A record is kDohNoAddressText.
base::Result<DohAddress> decodeDohReply(std::string_view body);

struct AudioServerSettings {
  std::string host;         // the audio server's host name or address (core::validServerHost)
  std::string dohResolver;  // IPv4 literal of the DNS-over-HTTPS resolver; tests may add ":port"
  // For tests only: a certificate authority trusted beside the system's,
  // for a DNS-over-HTTPS server on a loopback address. Empty in the product.
  std::filesystem::path dohExtraCaFile;

  // The product's values: the build settings.
  static AudioServerSettings fromBuild();
};

class AudioServer {
 public:
  // The two lookups of the race. The defaults are the system resolver for
  // the host and this object's lookupAudioServerHTTPS; tests put their own
  // in to time the race.
  using SystemLookup = std::function<base::Result<std::vector<platform::IpAddress>>(std::stop_token)>;
  using HttpsLookup = std::function<base::Result<DohAddress>(std::stop_token)>;

  explicit AudioServer(AudioServerSettings settings = AudioServerSettings::fromBuild());
  AudioServer(AudioServerSettings settings, SystemLookup systemLookup, HttpsLookup httpsLookup);
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  const AudioServerSettings& settings() const { return settings_; }
  const std::string& host() const { return settings_.host; }
  AddressCache& cache() { return cache_; }

  // The audio server's IPv4 address for a receive session: from the cache
  // while it holds, else from whichever lookup answers first with one.
  // Errors: the token's own (time-out after 2 s, or cancellation), or
  // kNoServerAddressText when both lookups came back without an address.
  base::Result<IPv4> resolveAudioServer(std::stop_token token);

  // One DNS-over-HTTPS query for the host's A record.
  base::Result<DohAddress> lookupAudioServerHTTPS(std::stop_token token) const;

  // The native sender's plain lookup: the system resolver only, no time
  // limit of its own, no cache. kNoIPv4Text when the host has no IPv4 address.
  base::Result<IPv4> lookupAudioServerIPv4(std::stop_token token) const;

  // The address by the given rule: the one way an SRT caller asks.
  base::Result<IPv4> lookup(ServerLookup rule, std::stop_token token);

  // The SRT address for the FFmpeg sender, latency in FFmpeg's microseconds:
  // "srt://<host>:8890?mode=caller&transtype=live&latency=<µs>".
  std::string srtSenderURL(core::Latency latency) const;

  // The passphrase every link to this server is encrypted with (nullopt:
  // none). The front sets it from the settings; each attempt takes what it
  // holds then, so a change applies from the next connection. Any thread.
  void setLinkSecret(std::optional<core::LinkSecret> secret);
  std::optional<core::LinkSecret> linkSecret() const;

  // The links' paths (config.ini's server_b, source_a, source_b), set by
  // the front like the secret; each attempt takes what they are then.
  // Setting another path B host makes a new path B server (its own lookups
  // and address cache, with this server's resolver settings).
  void setLinkPaths(core::LinkPaths paths);
  core::LinkPaths linkPaths() const;
  // Path B's server while server_b is set, else null. Shared, so an attempt
  // under way keeps the one it started with.
  std::shared_ptr<AudioServer> pathBServer() const;

 private:
  AudioServerSettings settings_;
  mutable std::mutex secretMu_;
  std::optional<core::LinkSecret> secret_;
  core::LinkPaths paths_;                  // under secretMu_
  std::shared_ptr<AudioServer> pathB_;     // under secretMu_
  SystemLookup systemLookup_;
  HttpsLookup httpsLookup_;
  AddressCache cache_;
};

// `text` as one URL query component: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") percent-encoded.
std::string urlComponent(std::string_view text);

// The first IPv4 address of a resolver's list (IPv4-mapped IPv6 counts as
// its IPv4 address), if any.
std::optional<IPv4> firstIPv4(const std::vector<platform::IpAddress>& addresses);

}  // namespace transport
