/*
 * Finds the audio server's IPv4 address and builds the texts that name the server and its streams.
 * A raced lookup tries the cache, then runs the system resolver against DNS-over-HTTPS; the first
 * answer with an address wins and is cached for its lifetime. The plain lookup asks the system
 * resolver alone and leaves the cache untouched. The link secret, the two-path settings and the
 * second path's own server object sit behind one separate lock, so they can change while lookups
 * run.
 */
#include "transport/audio_server.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "divadir/build_settings.h"
#include "platform/http_client.h"

namespace transport {

std::string ipv4Text(const IPv4& ip) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return buf;
}

std::string publishStreamID(std::string_view sendID) { return "publish:" + std::string(sendID); }
std::string readStreamID(std::string_view receiveID) { return "read:" + std::string(receiveID); }

// Takes the first address in list order that has an IPv4 form; a list without one gives nothing.
std::optional<IPv4> firstIPv4(const std::vector<platform::IpAddress>& addresses) {
  for (const auto& a : addresses)
    if (auto v4 = a.toV4()) return *v4;
  return std::nullopt;
}

// ---- address cache ---------------------------------------------------------

std::optional<IPv4> AddressCache::get(base::Clock::time_point now) const {
  std::lock_guard lock(mu_);
  // Strictly before the expiry, so an address stored with a lifetime of zero is never served.
  if (now < expiry_) return ip_;
  return std::nullopt;
}

void AddressCache::put(const IPv4& ip, base::Clock::time_point expiry) {
  std::lock_guard lock(mu_);
  ip_ = ip;
  expiry_ = expiry;
}

base::Clock::time_point AddressCache::expiry() const {
  std::lock_guard lock(mu_);
  return expiry_;
}

// ---- DNS-over-HTTPS reply --------------------------------------------------

namespace {

using Json = nlohmann::ordered_json;  // keeps member order, so a later spelling of a name wins

base::Error decodeError(std::string_view why) {
  return base::Error("resposta de endereço ilegível: " + std::string(why));
}

// An integer member: a JSON number without fraction or exponent that fits
// in 64 bits. null leaves the field as it was.
base::Status readInt(const Json& v, const char* name, std::int64_t& out) {
  if (v.is_null()) return {};
  // The parser keeps non-negative integers as unsigned: -1 is read here, 60 in the branch below.
  // There 9223372036854775808, one above the signed maximum, is refused, as is 1.0, which is a
  // floating-point number.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  return std::unexpected(decodeError(std::string("\"") + name + "\" não é um número inteiro"));
}

base::Status readText(const Json& v, const char* name, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(decodeError(std::string("\"") + name + "\" não é um texto"));
  out = v.get<std::string>();
  return {};
}

// The zeros matter: a record without a type stays at 0 and is passed over when addresses are
// picked.
struct Record {
  std::int64_t type = 0;
  std::int64_t ttl = 0;
  std::string data;
};

}  // namespace

// Reads the members into a status and a list of records, then returns the first usable A record. A
// member of the wrong type fails the whole reply, while unknown members are ignored.
base::Result<DohAddress> decodeDohReply(std::string_view body) {
  Json doc;
  try {
    // One JSON value from the front of the body; what follows it is not read.
    std::istringstream in{std::string(body)};
    in >> doc;
  } catch (const Json::exception& e) {
    return std::unexpected(decodeError(e.what()));
  }

  // A reply without a status counts as successful. A null document also passes the check below and
  // ends as a reply with no address.
  std::int64_t status = 0;
  std::vector<Record> records;
  if (!doc.is_null() && !doc.is_object()) return std::unexpected(decodeError("a resposta não é um objeto"));
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (base::equalFoldASCII(key, "Status")) {
        if (auto s = readInt(value, "Status", status); !s) return std::unexpected(s.error());
      } else if (base::equalFoldASCII(key, "Answer")) {
        // A repeated member replaces the earlier list instead of adding to it, and a null one
        // leaves the list empty.
        records.clear();
        if (value.is_null()) continue;
        if (!value.is_array()) return std::unexpected(decodeError("\"Answer\" não é uma lista"));
        for (const auto& item : value) {
          Record rec;
          if (!item.is_null() && !item.is_object())
            return std::unexpected(decodeError("registro de \"Answer\" não é um objeto"));
          if (item.is_object()) {
            for (const auto& [name, field] : item.items()) {
              base::Status s;
              if (base::equalFoldASCII(name, "type"))
                s = readInt(field, "type", rec.type);
              else if (base::equalFoldASCII(name, "TTL"))
                s = readInt(field, "TTL", rec.ttl);
              else if (base::equalFoldASCII(name, "data"))
                s = readText(field, "data", rec.data);
              // For a name that matched nothing, the status is still its default, which is
              // success.
              if (!s) return std::unexpected(s.error());
            }
          }
          records.push_back(std::move(rec));
        }
      }
    }
  }

  if (status == 0) {
    for (const auto& rec : records) {
      // Type 1 is the DNS A record. An answer through an alias also lists CNAME records, which are
      // skipped here; an A record whose data does not parse is passed over too.
      if (rec.type != 1) continue;
      auto ip = platform::parseIpAddress(rec.data);
      if (!ip) continue;
      auto v4 = ip->toV4();
      if (!v4) continue;
      // Clamped as a count of seconds, so a huge TTL cannot overflow into a
      // negative duration.
      const std::int64_t ttl = std::clamp<std::int64_t>(rec.ttl, 0, kAddressTTL.count());
      // A negative TTL becomes 0, so the address is used for this lookup but not served from the
      // cache.
      return DohAddress{*v4, std::chrono::seconds(ttl)};
    }
  }
  return std::unexpected(base::Error(kDohNoAddressText));
}

// ---- the audio server ------------------------------------------------------

std::string urlComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and index outside kHex. As
    // unsigned, 0xC3 splits into 12 and 3 and gives %C3; a space gives %20.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

AudioServerSettings AudioServerSettings::fromBuild() {
  AudioServerSettings s;
  s.host = divadir::build::kAudioServerHost;
  s.dohResolver = divadir::build::kDohResolverIPv4;
  return s;
}

AudioServer::AudioServer(AudioServerSettings settings) : AudioServer(std::move(settings), nullptr, nullptr) {}

// An empty lookup function is replaced by the real one; a given function is used as it is. The
// default HTTPS lookup captures this object, so it must stay at its address.
AudioServer::AudioServer(AudioServerSettings settings, SystemLookup systemLookup, HttpsLookup httpsLookup)
    : settings_(std::move(settings)), systemLookup_(std::move(systemLookup)), httpsLookup_(std::move(httpsLookup)) {
  if (!systemLookup_) {
    systemLookup_ = [host = settings_.host](std::stop_token token) {
      return platform::lookupHostAddresses(host, std::move(token));
    };
  }
  if (!httpsLookup_) {
    httpsLookup_ = [this](std::stop_token token) { return lookupAudioServerHTTPS(std::move(token)); };
  }
}

// No lock is held during the race, so callers that both miss the cache each run their own, and the
// last to finish sets the cached address.
base::Result<IPv4> AudioServer::resolveAudioServer(std::stop_token token) {
  if (auto cached = cache_.get(base::Clock::now())) return *cached;

  // Ends when the caller's token stops or the time limit passes, whichever comes first; both tasks
  // and the reader below watch it.
  base::CancelSource race(token, kResolveLimit);
  // Room for both answers, so the loser never blocks on a reader that left.
  base::Channel<answer> answers(2);

  // Each task sends one answer whatever happens, even one with no address, because the loop below
  // counts on two.
  std::jthread systemTask([this, &race, &answers] {
    const std::stop_token t = race.token();
    answer a;
    auto found = systemLookup_(t);
    if (!found) {
      a.err = found.error();
    } else if (auto ip = firstIPv4(*found)) {
      a.ip = ip;
      a.ttl = kAddressTTL;
    }
    answers.trySend(std::move(a));
  });
  std::jthread dohTask([this, &race, &answers] {
    const std::stop_token t = race.token();
    answer a;
    // The system resolver gets this long alone. If it wins within that time, the race is cancelled
    // and no HTTPS request is made.
    if (!base::sleepFor(t, kDohHeadStart)) {
      a.err = base::stopError(t);
    } else if (auto found = httpsLookup_(t)) {
      a.ip = found->ip;
      a.ttl = found->ttl;
    } else {
      a.err = found.error();
    }
    answers.trySend(std::move(a));
  });
  // Destroyed before the tasks: whatever way this returns, the race token
  // ends first, so the tasks stop and the joins are short.
  base::ScopeExit endRace([&] { race.cancel(); });

  // An answer without an address does not end the race; the loop goes on to wait for the other
  // task.
  for (int i = 0; i < 2; ++i) {
    auto got = answers.receive(race.token());
    if (!got) {
      race.cancel();
      return std::unexpected(race.error());
    }
    if (got.value->ip) {
      const IPv4 ip = *got.value->ip;
      cache_.put(ip, base::Clock::now() + got.value->ttl);
      race.cancel();
      return ip;
    }
  }
  race.cancel();
  // Both tasks answered without an address. The caller gets this general text, not either task's
  // own error.
  return std::unexpected(base::Error(kNoServerAddressText));
}

base::Result<DohAddress> AudioServer::lookupAudioServerHTTPS(std::stop_token token) const {
  using namespace std::chrono_literals;
  platform::HttpClientOptions options;
  options.handshakeTimeout = 1s;
  options.overallTimeout = 2s;
  options.extraCaFile = settings_.dohExtraCaFile;
  // A client for this lookup alone; its connections close with it.
  platform::HttpClient client(std::move(options));

  platform::HttpRequest request;
  // The host is escaped so that a character such as & cannot end the name parameter early.
  request.url = "https://" + settings_.dohResolver + "/dns-query?name=" + urlComponent(settings_.host) + "&type=A";
  request.headers = {{"Accept", "application/dns-json"}};
  request.bodyLimit = kDohBodyLimit;
  auto response = client.get(request, std::move(token));
  // A failed request keeps its own error; a reply with a status other than 200 gets the fixed
  // text.
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return std::unexpected(base::Error(kDohUnavailableText));
  return decodeDohReply(response->body);
}

base::Result<IPv4> AudioServer::lookupAudioServerIPv4(std::stop_token token) const {
  auto found = systemLookup_(std::move(token));
  if (!found) return std::unexpected(found.error());
  if (auto ip = firstIPv4(*found)) return *ip;
  return std::unexpected(base::Error(kNoIPv4Text));
}

base::Result<IPv4> AudioServer::lookup(ServerLookup rule, std::stop_token token) {
  return rule == ServerLookup::raced ? resolveAudioServer(std::move(token)) : lookupAudioServerIPv4(std::move(token));
}

std::string AudioServer::srtSenderURL(core::Latency latency) const {
  // FFmpeg's srt option takes the latency in microseconds: 200 ms becomes 200000. The product is
  // computed in 64 bits.
  const long long micros = static_cast<long long>(latency.ms()) * 1000;
  char tail[96];
  std::snprintf(tail, sizeof tail, ":%u?mode=caller&transtype=live&latency=%lld", unsigned(kAudioServerPort), micros);
  // An IPv6 literal goes in brackets, or its colons would read as the port's.
  const bool ipv6 = settings_.host.find(':') != std::string::npos;
  return "srt://" + (ipv6 ? "[" + settings_.host + "]" : settings_.host) + tail;
}

void AudioServer::setLinkSecret(std::optional<core::LinkSecret> secret) {
  std::lock_guard lock(secretMu_);
  secret_ = std::move(secret);
}

std::optional<core::LinkSecret> AudioServer::linkSecret() const {
  std::lock_guard lock(secretMu_);
  return secret_;
}

// An unchanged second host keeps its server object, and with it the cached address. A new host
// gets a fresh server with this one's other settings; an empty host drops it.
void AudioServer::setLinkPaths(core::LinkPaths paths) {
  std::lock_guard lock(secretMu_);
  if (paths.serverB.empty()) {
    pathB_.reset();
  } else if (!pathB_ || pathB_->host() != paths.serverB) {
    AudioServerSettings b = settings_;
    b.host = paths.serverB;
    pathB_ = std::make_shared<AudioServer>(std::move(b));
  }
  // Moved last, since the code above still reads serverB from the argument.
  paths_ = std::move(paths);
}

core::LinkPaths AudioServer::linkPaths() const {
  std::lock_guard lock(secretMu_);
  return paths_;
}

// Hands out shared ownership, so a caller can finish with this server after setLinkPaths has
// replaced or dropped it.
std::shared_ptr<AudioServer> AudioServer::pathBServer() const {
  std::lock_guard lock(secretMu_);
  return pathB_;
}

}  // namespace transport
