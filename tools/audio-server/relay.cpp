#include "relay.h"

#include <srt/access_control.h>
#include <srt/version.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace audio_server {

namespace {

using Clock = std::chrono::steady_clock;

// A handshake claim whose socket never reached accept is given back after
// this long, once libsrt says the socket is gone.
constexpr auto kClaimGrace = std::chrono::seconds(2);

// Messages read from one publisher before other sockets get their turn.
constexpr int kMessagesPerTurn = 256;

// Big enough for the largest live payload libsrt will carry (1456 bytes), so
// an oversized message is seen whole and refused, not cut.
constexpr int kReceiveBuffer = 2048;

std::string formatAddress(const sockaddr* addr) {
  if (addr == nullptr) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  char out[INET6_ADDRSTRLEN + 16];
  std::snprintf(out, sizeof out, "%s:%d", host, port);
  return out;
}

const char* roleName(Role r) { return r == Role::publisher ? "publisher" : "reader"; }

// A socket in one of these states will never carry a message again.
bool isGone(SRT_SOCKSTATUS state) {
  return state == SRTS_BROKEN || state == SRTS_CLOSING || state == SRTS_CLOSED ||
         state == SRTS_NONEXIST;
}

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

int intOption(SRTSOCKET s, SRT_SOCKOPT opt) {
  int value = -1;
  int len = sizeof value;
  if (srt_getsockflag(s, opt, &value, &len) == SRT_ERROR) return -1;
  return value;
}

bool setIntOption(SRTSOCKET s, SRT_SOCKOPT opt, int value) {
  return srt_setsockflag(s, opt, &value, sizeof value) != SRT_ERROR;
}

bool setBoolOption(SRTSOCKET s, SRT_SOCKOPT opt, bool value) {
  return srt_setsockflag(s, opt, &value, sizeof value) != SRT_ERROR;
}

std::string lastError() { return srt_getlasterror_str(); }

// libsrt hands the handshake hook the caller's stream ID as a C string, so
// an ID with a NUL inside ("publish:a\0b") would read as its first part and
// be routed under an ID the caller never asked for. The rest is still there:
// libsrt 1.5 copies the ID block from the handshake whole (whole 32-bit words,
// zero-padded) into a zero-filled buffer of 512 + 1 bytes. The length up to
// the last non-zero byte of that buffer is what the caller sent; it covers
// the first NUL exactly when there is something after it.
constexpr std::size_t kSrtStreamIdBuffer = 512;
static_assert(SRT_VERSION_MAJOR == 1 && SRT_VERSION_MINOR == 5,
              "sentStreamIdLength relies on libsrt 1.5's handshake buffer; check it for this version");

std::size_t sentStreamIdLength(const char* streamId) {
  std::size_t length = std::strlen(streamId);
  for (std::size_t i = length; i < kSrtStreamIdBuffer; ++i) {
    if (streamId[i] != '\0') length = i + 1;
  }
  return length;
}

}  // namespace

std::optional<StreamRequest> parseStreamId(std::string_view streamId) {
  constexpr std::string_view kPublish = "publish:";
  constexpr std::string_view kRead = "read:";
  StreamRequest req;
  std::string_view id;
  if (streamId.starts_with(kPublish)) {
    req.role = Role::publisher;
    id = streamId.substr(kPublish.size());
  } else if (streamId.starts_with(kRead)) {
    req.role = Role::reader;
    id = streamId.substr(kRead.size());
  } else {
    return std::nullopt;
  }
  if (id.empty() || id.size() > kMaxIdLength) return std::nullopt;
  if (!std::all_of(id.begin(), id.end(), idChar)) return std::nullopt;
  req.id = std::string(id);
  return req;
}

std::string printable(std::string_view text, std::size_t maxLength) {
  std::string out;
  std::size_t shown = std::min(text.size(), maxLength);
  for (std::size_t i = 0; i < shown; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  if (text.size() > maxLength) out += "...";
  return out;
}

void logLine(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 2);
  line[len++] = '\n';
  // Nothing to do if stderr is gone; the relay keeps serving.
  const char* p = line;
  while (len > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, len);
    if (w <= 0) return;
    p += w;
    len -= static_cast<std::size_t>(w);
  }
}

Relay::~Relay() { close(); }

bool Relay::listen(const std::string& address, int port, std::string& error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    error = "not an IPv4 address: " + printable(address);
    return false;
  }

  listener_ = srt_create_socket();
  if (listener_ == SRT_INVALID_SOCK) {
    error = "cannot create socket: " + lastError();
    return false;
  }
  // Accepted sockets inherit these. Latency 0 on our side makes the
  // negotiated latency (the larger of the two sides) exactly what the
  // caller asked for; libsrt's default of 120 ms would raise a publisher's
  // smaller latency.
  bool ok = setIntOption(listener_, SRTO_TRANSTYPE, SRTT_LIVE) &&
            setIntOption(listener_, SRTO_PAYLOADSIZE, kPayloadSize) &&
            setIntOption(listener_, SRTO_RCVLATENCY, 0) &&
            setIntOption(listener_, SRTO_PEERLATENCY, 0) &&
            setBoolOption(listener_, SRTO_RCVSYN, false) &&
            setBoolOption(listener_, SRTO_SNDSYN, false);
  if (!ok) {
    error = "cannot set listener options: " + lastError();
    return false;
  }
  // Inherited by every accepted socket too. Encryption is enforced (libsrt's
  // default): a caller with another passphrase, or none, is refused.
  if (!passphrase_.empty()) {
    if (srt_setsockflag(listener_, SRTO_PASSPHRASE, passphrase_.data(), static_cast<int>(passphrase_.size())) ==
            SRT_ERROR ||
        (keyLength_ != 0 && !setIntOption(listener_, SRTO_PBKEYLEN, keyLength_))) {
      error = "cannot set the passphrase: " + lastError();
      return false;
    }
  }
  if (srt_bind(listener_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == SRT_ERROR) {
    error = lastError();
    return false;
  }
  // Installed before listening so that no caller gets past the ID checks.
  if (srt_listen_callback(listener_, &Relay::onHandshake, this) == SRT_ERROR) {
    error = "cannot install the handshake check: " + lastError();
    return false;
  }
  if (srt_listen(listener_, 64) == SRT_ERROR) {
    error = lastError();
    return false;
  }
  sockaddr_storage bound{};
  int boundLen = sizeof bound;
  if (srt_getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &boundLen) == SRT_ERROR) {
    error = "cannot read the bound address: " + lastError();
    return false;
  }
  endpoint_ = formatAddress(reinterpret_cast<const sockaddr*>(&bound));

  epoll_ = srt_epoll_create();
  if (epoll_ < 0) {
    error = "cannot create epoll: " + lastError();
    return false;
  }
  int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  if (srt_epoll_add_usock(epoll_, listener_, &events) == SRT_ERROR) {
    error = "cannot watch the listener: " + lastError();
    return false;
  }
  return true;
}

int Relay::onHandshake(void* self, SRTSOCKET ns, int /*hsVersion*/, const sockaddr* peer,
                       const char* streamId) {
  return static_cast<Relay*>(self)->handshake(ns, peer, streamId);
}

// Runs on a libsrt thread while the caller waits for the handshake answer.
// Only the claims are touched here, and no libsrt call is made while their
// lock is held, so this cannot deadlock against the relay loop.
int Relay::handshake(SRTSOCKET ns, const sockaddr* peer, const char* streamId) {
  std::string_view sid = streamId != nullptr ? std::string_view(streamId, sentStreamIdLength(streamId))
                                             : std::string_view();
  auto req = parseStreamId(sid);
  if (!req) {
    logLine("refused %s: malformed stream ID \"%s\"", formatAddress(peer).c_str(),
            printable(sid).c_str());
    srt_setrejectreason(ns, SRT_REJX_BAD_REQUEST);
    return -1;
  }
  if (req->role == Role::publisher) {
    SRTSOCKET holder = SRT_INVALID_SOCK;
    {
      std::lock_guard lock(claimsLock_);
      auto [it, inserted] = claims_.try_emplace(req->id, Claim{ns, Clock::now(), false});
      if (!inserted && it->second.sock != ns) holder = it->second.sock;
    }
    // A publisher that restarts closes its old connection and calls again at
    // once; the old one is already broken here although the relay loop may
    // not have cleaned it up yet. Such a holder gives the ID to the caller.
    // The old connection's clean-up later leaves the new claim alone, since
    // it only releases a claim that still names its own socket.
    bool busy = holder != SRT_INVALID_SOCK;
    if (busy && isGone(srt_getsockstate(holder))) {
      std::lock_guard lock(claimsLock_);
      auto it = claims_.find(req->id);
      if (it == claims_.end()) {
        claims_.emplace(req->id, Claim{ns, Clock::now(), false});
        busy = false;
      } else if (it->second.sock == holder) {
        it->second = Claim{ns, Clock::now(), false};
        busy = false;
      }
    }
    if (busy) {
      logLine("refused %s: stream \"%s\" already has a publisher", formatAddress(peer).c_str(),
              req->id.c_str());
      srt_setrejectreason(ns, SRT_REJX_CONFLICT);
      return -1;
    }
  }
  return 0;
}

bool Relay::run(const volatile std::sig_atomic_t& stop) {
  SRT_EPOLL_EVENT events[64];
  auto nextSweep = Clock::now() + std::chrono::seconds(1);
  while (stop == 0) {
    // The time-out bounds how long a stop request waits.
    int n = srt_epoll_uwait(epoll_, events, 64, 100);
    if (n < 0) {
      if (srt_getlasterror(nullptr) != SRT_ETIMEOUT) {
        logLine("waiting for events failed: %s", lastError().c_str());
        return false;
      }
      n = 0;
    }
    for (int i = 0; i < n; ++i) {
      const SRTSOCKET sock = events[i].fd;
      const int what = events[i].events;
      if (sock == listener_) {
        if (what & SRT_EPOLL_ERR) {
          logLine("the listener broke: %s", lastError().c_str());
          return false;
        }
        acceptPending();
        continue;
      }
      auto it = connections_.find(sock);
      if (it == connections_.end()) continue;
      if (what & SRT_EPOLL_IN) {
        if (it->second.role == Role::publisher) {
          readFromPublisher(it->second);
        } else {
          drainReader(it->second);
        }
      }
      if (what & SRT_EPOLL_ERR) doomed_.push_back(sock);
    }
    // Closed only after the batch, so no event above refers to a freed entry.
    for (SRTSOCKET s : doomed_) closeConnection(s, "connection ended");
    doomed_.clear();

    if (Clock::now() >= nextSweep) {
      sweepClaims();
      nextSweep = Clock::now() + std::chrono::seconds(1);
    }
  }
  return true;
}

void Relay::acceptPending() {
  for (;;) {
    sockaddr_storage addr{};
    int len = sizeof addr;
    SRTSOCKET s = srt_accept(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (s == SRT_INVALID_SOCK) {
      if (srt_getlasterror(nullptr) != SRT_EASYNCRCV) {
        logLine("accept failed: %s", lastError().c_str());
      }
      return;
    }
    admit(s);
  }
}

void Relay::admit(SRTSOCKET s) {
  char sid[513] = {};
  int sidLen = sizeof sid - 1;
  if (srt_getsockflag(s, SRTO_STREAMID, sid, &sidLen) == SRT_ERROR) sidLen = 0;
  std::string_view streamId(sid, static_cast<std::size_t>(std::max(sidLen, 0)));

  sockaddr_storage peerAddr{};
  int peerLen = sizeof peerAddr;
  std::string peer = "?";
  if (srt_getpeername(s, reinterpret_cast<sockaddr*>(&peerAddr), &peerLen) != SRT_ERROR) {
    peer = formatAddress(reinterpret_cast<const sockaddr*>(&peerAddr));
  }

  auto req = parseStreamId(streamId);
  if (!req) {
    // The handshake check already refuses these; kept as a second line of defence.
    logLine("refused %s: malformed stream ID \"%s\"", peer.c_str(), printable(streamId).c_str());
    srt_close(s);
    return;
  }

  if (req->role == Role::publisher) {
    bool ours;
    {
      std::lock_guard lock(claimsLock_);
      auto [it, inserted] = claims_.try_emplace(req->id, Claim{s, Clock::now(), true});
      ours = inserted || it->second.sock == s;
      if (ours) it->second.accepted = true;
    }
    if (!ours) {
      logLine("refused %s: stream \"%s\" already has a publisher", peer.c_str(), req->id.c_str());
      srt_close(s);
      return;
    }
  }

  // Inherited from the listener, set again because the loop must never block.
  setBoolOption(s, SRTO_RCVSYN, false);
  setBoolOption(s, SRTO_SNDSYN, false);
  int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  if (srt_epoll_add_usock(epoll_, s, &events) == SRT_ERROR) {
    logLine("refused %s: cannot watch the connection: %s", peer.c_str(), lastError().c_str());
    if (req->role == Role::publisher) releaseClaim(req->id, s);
    srt_close(s);
    return;
  }

  Stream& stream = streams_[req->id];
  if (req->role == Role::publisher) {
    stream.publisher = s;
  } else {
    stream.readers.push_back(s);
  }
  // The latency that matters is the one on the path towards the relay for a
  // publisher and away from it for a reader.
  int latency = intOption(s, req->role == Role::publisher ? SRTO_RCVLATENCY : SRTO_PEERLATENCY);
  logLine("accepted %s \"%s\" from %s (latency %d ms)", roleName(req->role), req->id.c_str(),
          peer.c_str(), latency);
  connections_.emplace(s, Connection{s, req->role, req->id, std::move(peer)});
}

void Relay::readFromPublisher(Connection& pub) {
  char buf[kReceiveBuffer];
  for (int k = 0; k < kMessagesPerTurn; ++k) {
    int got = srt_recvmsg2(pub.sock, buf, sizeof buf, nullptr);
    if (got == SRT_ERROR) {
      if (srt_getlasterror(nullptr) != SRT_EASYNCRCV) doomed_.push_back(pub.sock);
      return;
    }
    if (got <= 0) continue;
    ++pub.messages;
    if (got > kPayloadSize) {
      if (pub.oversize++ == 0) {
        logLine("publisher \"%s\" from %s sent a %d-byte message; messages over %d bytes are dropped",
                pub.id.c_str(), pub.peer.c_str(), got, kPayloadSize);
      }
      continue;
    }
    forward(pub, buf, got);
  }
}

void Relay::forward(const Connection& pub, const char* data, int size) {
  auto st = streams_.find(pub.id);
  if (st == streams_.end()) return;
  for (SRTSOCKET r : st->second.readers) {
    auto it = connections_.find(r);
    if (it == connections_.end()) continue;
    Connection& reader = it->second;
    int sent = srt_sendmsg2(r, data, size, nullptr);
    if (sent == size) {
      ++reader.messages;
      continue;
    }
    if (sent == SRT_ERROR && srt_getlasterror(nullptr) == SRT_EASYNCSND) {
      // Its send buffer is full: this reader lags, the others must not wait.
      if (reader.dropped++ == 0) {
        logLine("reader \"%s\" from %s is not keeping up; dropping its messages", reader.id.c_str(),
                reader.peer.c_str());
      }
      continue;
    }
    if (std::find(doomed_.begin(), doomed_.end(), r) == doomed_.end()) doomed_.push_back(r);
  }
}

void Relay::drainReader(Connection& reader) {
  // Readers have nothing to say; whatever they send is read and ignored so
  // it cannot pile up.
  char buf[kReceiveBuffer];
  for (int k = 0; k < kMessagesPerTurn; ++k) {
    if (srt_recvmsg2(reader.sock, buf, sizeof buf, nullptr) == SRT_ERROR) {
      if (srt_getlasterror(nullptr) != SRT_EASYNCRCV) doomed_.push_back(reader.sock);
      return;
    }
  }
}

void Relay::closeConnection(SRTSOCKET sock, const char* why) {
  auto it = connections_.find(sock);
  if (it == connections_.end()) return;
  Connection c = std::move(it->second);
  connections_.erase(it);
  srt_epoll_remove_usock(epoll_, sock);
  srt_close(sock);

  auto st = streams_.find(c.id);
  if (st != streams_.end()) {
    Stream& stream = st->second;
    if (c.role == Role::publisher) {
      if (stream.publisher == sock) stream.publisher = SRT_INVALID_SOCK;
    } else {
      std::erase(stream.readers, sock);
    }
    if (stream.publisher == SRT_INVALID_SOCK && stream.readers.empty()) streams_.erase(st);
  }
  if (c.role == Role::publisher) {
    releaseClaim(c.id, sock);
    logLine("closed publisher \"%s\" from %s: %s (%llu messages)", c.id.c_str(), c.peer.c_str(), why,
            static_cast<unsigned long long>(c.messages));
  } else {
    logLine("closed reader \"%s\" from %s: %s (%llu messages delivered, %llu dropped)", c.id.c_str(),
            c.peer.c_str(), why, static_cast<unsigned long long>(c.messages),
            static_cast<unsigned long long>(c.dropped));
  }
}

void Relay::releaseClaim(const std::string& id, SRTSOCKET sock) {
  std::lock_guard lock(claimsLock_);
  auto it = claims_.find(id);
  if (it != claims_.end() && it->second.sock == sock) claims_.erase(it);
}

// A publisher that passed the handshake check but whose connection then
// failed before accept would hold its ID forever; give such claims back.
void Relay::sweepClaims() {
  std::vector<std::pair<std::string, SRTSOCKET>> stale;
  {
    std::lock_guard lock(claimsLock_);
    const auto now = Clock::now();
    for (const auto& [id, claim] : claims_) {
      if (!claim.accepted && now - claim.since > kClaimGrace) stale.emplace_back(id, claim.sock);
    }
  }
  for (const auto& [id, sock] : stale) {
    if (isGone(srt_getsockstate(sock))) {
      std::lock_guard lock(claimsLock_);
      auto it = claims_.find(id);
      if (it != claims_.end() && it->second.sock == sock && !it->second.accepted) claims_.erase(it);
    }
  }
}

void Relay::close() {
  if (listener_ != SRT_INVALID_SOCK) {
    if (epoll_ >= 0) srt_epoll_remove_usock(epoll_, listener_);
    srt_close(listener_);
    listener_ = SRT_INVALID_SOCK;
  }
  std::vector<SRTSOCKET> open;
  open.reserve(connections_.size());
  for (const auto& [s, c] : connections_) open.push_back(s);
  for (SRTSOCKET s : open) closeConnection(s, "relay shutting down");
  if (epoll_ >= 0) {
    srt_epoll_release(epoll_);
    epoll_ = -1;
  }
}

}  // namespace audio_server
