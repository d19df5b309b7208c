// The local SRT relay: one listener that routes "publish:<ID>" callers to
// every "read:<ID>" caller, message by message.
//
// It stands in for the audio server in tests and in the local demo, so it is
// strict about what it accepts (malformed stream IDs and a second publisher
// are refused during the handshake, where the caller's connect sees it) and
// forgiving about how peers behave (a slow, frozen or vanished peer costs
// only that peer its data; the others go on).
#pragma once

#include <srt/srt.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace audio_server {

// Payload of one SRT message: seven 188-byte transport stream packets.
inline constexpr int kPayloadSize = 1316;
inline constexpr std::size_t kMaxIdLength = 100;

enum class Role { publisher, reader };

struct StreamRequest {
  Role role;
  std::string id;
};

// "publish:" or "read:" followed by 1 to 100 of [A-Za-z0-9._-]; anything
// else is refused.
std::optional<StreamRequest> parseStreamId(std::string_view streamId);

// Stream IDs come from the network; this keeps a log line one line of
// printable ASCII whatever the caller sent.
std::string printable(std::string_view text, std::size_t maxLength = 120);

// One line on stderr per event. A single write() keeps lines from the SRT
// handshake thread and the relay loop from interleaving.
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

class Relay {
 public:
  Relay() = default;
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Every caller must bring this SRT passphrase (10 to 79 bytes): libsrt
  // refuses one with another passphrase or none during the handshake
  // (SRT_REJ_BADSECRET / SRT_REJ_UNSECURE, which the caller's connect
  // reports), and encrypts the accepted ones with AES of the key length the
  // caller asks for (`keyLength` 16, 24 or 32 is only our side's preference;
  // 0 leaves libsrt's). Call before listen.
  void requirePassphrase(std::string passphrase, int keyLength) {
    passphrase_ = std::move(passphrase);
    keyLength_ = keyLength;
  }

  // Binds and listens on an IPv4 address; port 0 picks a free port.
  // On failure returns false with a reason in `error`.
  bool listen(const std::string& address, int port, std::string& error);

  // "ADDR:PORT" actually listened on.
  const std::string& endpoint() const { return endpoint_; }

  // Serves until `stop` becomes non-zero. Returns false if the listener
  // itself broke.
  bool run(const volatile std::sig_atomic_t& stop);

  // Closes every connection and the listener. Safe to call twice.
  void close();

 private:
  struct Connection {
    SRTSOCKET sock;
    Role role;
    std::string id;
    std::string peer;
    std::uint64_t messages = 0;  // received (publisher) or delivered (reader)
    std::uint64_t dropped = 0;   // reader: not delivered because it lags behind
    std::uint64_t oversize = 0;  // publisher: messages too large to forward
  };

  struct Stream {
    SRTSOCKET publisher = SRT_INVALID_SOCK;
    std::vector<SRTSOCKET> readers;
  };

  // Who holds the publishing right for an ID. The handshake callback takes
  // it, so two publishers racing for one ID cannot both get in; the relay
  // loop confirms it when the socket is accepted and gives it back when the
  // publisher closes.
  struct Claim {
    SRTSOCKET sock;
    std::chrono::steady_clock::time_point since;
    bool accepted;
  };

  static int onHandshake(void* self, SRTSOCKET ns, int hsVersion, const sockaddr* peer,
                         const char* streamId);
  int handshake(SRTSOCKET ns, const sockaddr* peer, const char* streamId);

  void acceptPending();
  void admit(SRTSOCKET sock);
  void readFromPublisher(Connection& pub);
  void drainReader(Connection& reader);
  void forward(const Connection& pub, const char* data, int size);
  void closeConnection(SRTSOCKET sock, const char* why);
  void releaseClaim(const std::string& id, SRTSOCKET sock);
  void sweepClaims();

  std::string passphrase_;  // empty: no encryption
  int keyLength_ = 0;

  SRTSOCKET listener_ = SRT_INVALID_SOCK;
  int epoll_ = -1;
  std::string endpoint_;

  // Relay loop only.
  std::unordered_map<SRTSOCKET, Connection> connections_;
  std::unordered_map<std::string, Stream> streams_;
  std::vector<SRTSOCKET> doomed_;

  // Shared with the handshake callback, which runs on a libsrt thread.
  std::mutex claimsLock_;
  std::unordered_map<std::string, Claim> claims_;
};

}  // namespace audio_server
