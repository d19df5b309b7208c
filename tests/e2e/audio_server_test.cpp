// The local relay (tools/audio-server) as the links see it: SRT callers with
// the product's socket options publish and read through it, and FFmpeg, a
// client we did not write, publishes and decodes through it too.
//
// Each test has its own loopback address (127.0.0.41 to .51) so the suite
// can run beside other relay-using tests.
#include <srt/access_control.h>
#include <srt/srt.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/relay_fixture.h"
#include "support/tone.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr int kPayload = 1316;

enum class Role { publisher, reader };

struct Refusal {
  int reason;  // srt_getrejectreason of the caller socket
  std::string text;
};

// An SRT caller set up the way the links set up theirs: live, payload
// 1316, stream ID, latency, and the time-outs of the send and receive links
// (the connect time-out is more generous here, for a loaded test machine).
class Caller {
 public:
  static std::expected<Caller, Refusal> connect(const std::string& address, int port,
                                                const std::string& streamId, Role role,
                                                int latencyMs = 300) {
    Caller c;
    c.sock_ = srt_create_socket();
    if (c.sock_ == SRT_INVALID_SOCK) return std::unexpected(Refusal{-1, srt_getlasterror_str()});
    auto opt = [&](SRT_SOCKOPT o, int v) { srt_setsockflag(c.sock_, o, &v, sizeof v); };
    opt(SRTO_TRANSTYPE, SRTT_LIVE);
    opt(SRTO_LATENCY, latencyMs);
    opt(SRTO_CONNTIMEO, 3000);
    opt(SRTO_PAYLOADSIZE, kPayload);
    if (role == Role::publisher) {
      opt(SRTO_SENDER, 1);
      opt(SRTO_SNDTIMEO, 500);
    } else {
      opt(SRTO_RCVTIMEO, 200);
    }
    if (!streamId.empty()) {
      srt_setsockflag(c.sock_, SRTO_STREAMID, streamId.data(), static_cast<int>(streamId.size()));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (srt_connect(c.sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == SRT_ERROR) {
      return std::unexpected(Refusal{srt_getrejectreason(c.sock_), srt_getlasterror_str()});
    }
    return c;
  }

  Caller() = default;
  Caller(Caller&& o) noexcept : sock_(std::exchange(o.sock_, SRT_INVALID_SOCK)) {}
  Caller& operator=(Caller&& o) noexcept {
    if (this != &o) {
      close();
      sock_ = std::exchange(o.sock_, SRT_INVALID_SOCK);
    }
    return *this;
  }
  ~Caller() { close(); }

  void close() {
    if (sock_ != SRT_INVALID_SOCK) srt_close(sock_);
    sock_ = SRT_INVALID_SOCK;
  }

  bool send(std::span<const std::uint8_t> msg) {
    return srt_sendmsg(sock_, reinterpret_cast<const char*>(msg.data()), static_cast<int>(msg.size()),
                       -1, 1) == static_cast<int>(msg.size());
  }

  enum class Got { message, nothing, broken };
  Got receive(Bytes& out) {
    char buf[2048];
    int n = srt_recvmsg(sock_, buf, sizeof buf);
    if (n == SRT_ERROR) {
      int e = srt_getlasterror(nullptr);
      return (e == SRT_EASYNCRCV || e == SRT_ETIMEOUT) ? Got::nothing : Got::broken;
    }
    out.assign(buf, buf + n);
    return Got::message;
  }

  SRT_SOCKSTATUS state() const { return srt_getsockstate(sock_); }

  int intOption(SRT_SOCKOPT o) const {
    int v = -1;
    int len = sizeof v;
    srt_getsockflag(sock_, o, &v, &len);
    return v;
  }

  // "127.0.0.1:PORT" as the relay prints this caller's address.
  std::string localAddress() const {
    sockaddr_in sa{};
    int len = sizeof sa;
    srt_getsockname(sock_, reinterpret_cast<sockaddr*>(&sa), &len);
    return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }

 private:
  SRTSOCKET sock_ = SRT_INVALID_SOCK;
};

// Message i: its index in the first four bytes, then bytes that depend on
// i, with sizes that run through 1..1316 so message boundaries show.
Bytes message(std::uint32_t i) {
  std::size_t size = (i % 5 == 0) ? kPayload : 4 + (i * 389u) % (kPayload - 3);
  Bytes m(size);
  std::memcpy(m.data(), &i, 4);
  std::uint32_t x = i * 2654435761u + 1;
  for (std::size_t k = 4; k < size; ++k) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    m[k] = static_cast<std::uint8_t>(x);
  }
  return m;
}

std::uint32_t indexOf(const Bytes& m) {
  std::uint32_t i = UINT32_MAX;
  if (m.size() >= 4) std::memcpy(&i, m.data(), 4);
  return i;
}

void sendRange(Caller& pub, std::uint32_t from, std::uint32_t to,
               std::chrono::microseconds pace = 2ms) {
  for (std::uint32_t i = from; i < to; ++i) {
    ASSERT_TRUE(pub.send(message(i))) << "message " << i << ": " << srt_getlasterror_str();
    std::this_thread::sleep_for(pace);
  }
}

struct Received {
  std::vector<Bytes> messages;
  bool broken = false;
};

// Reads until `count` messages came, the connection broke or the time-out.
Received receiveMessages(Caller& reader, std::size_t count, std::chrono::milliseconds timeout) {
  Received r;
  const auto deadline = fixture::Clock::now() + timeout;
  Bytes m;
  while (r.messages.size() < count && fixture::Clock::now() < deadline) {
    auto got = reader.receive(m);
    if (got == Caller::Got::broken) {
      r.broken = true;
      break;
    }
    if (got == Caller::Got::message) r.messages.push_back(m);
  }
  return r;
}

// Every message from..to-1, once each, in order, byte for byte.
::testing::AssertionResult exactly(const Received& r, std::uint32_t from, std::uint32_t to) {
  const std::size_t want = to - from;
  for (std::size_t k = 0; k < std::min(want, r.messages.size()); ++k) {
    if (r.messages[k] != message(from + static_cast<std::uint32_t>(k))) {
      return ::testing::AssertionFailure()
             << "message " << k << " differs: expected #" << from + k << " (" << message(from + k).size()
             << " bytes), got #" << indexOf(r.messages[k]) << " (" << r.messages[k].size() << " bytes)";
    }
  }
  if (r.messages.size() != want) {
    return ::testing::AssertionFailure() << "got " << r.messages.size() << " messages, expected " << want
                                         << (r.broken ? " (connection broke)" : "");
  }
  return ::testing::AssertionSuccess();
}

class AudioServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libsrt 1.5 warns on every receive time-out; errors are still shown.
    srt_setloglevel(LOG_ERR);
    ASSERT_GE(srt_startup(), 0);
  }
  static void TearDownTestSuite() { srt_cleanup(); }

  void startRelay(const std::string& address) {
    auto r = fixture::RelayProcess::start({.address = address});
    ASSERT_TRUE(r) << r.error().text;
    relay_ = std::move(*r);
  }

  std::expected<Caller, Refusal> connect(const std::string& streamId, Role role, int latencyMs = 300) {
    return Caller::connect(relay_->address(), relay_->port(), streamId, role, latencyMs);
  }

  // The caller's connect returns when libsrt has done the handshake; the
  // relay registers a reader a moment later. Publishing only after that
  // keeps the first messages from racing the registration.
  void waitForReaders(const std::string& id, std::size_t count) {
    ASSERT_TRUE(relay_->waitForLines("accepted reader \"" + id + "\"", count, 10s))
        << relay_->output();
  }

  // Every test ends with the relay shutting down cleanly on SIGTERM.
  void TearDown() override {
    if (!relay_) return;
    auto st = relay_->stop();
    EXPECT_TRUE(st.cleanExit()) << st.describe() << "\n" << relay_->output();
    EXPECT_TRUE(relay_->waitForLine("stopped", 0s)) << relay_->output();
  }

  std::unique_ptr<fixture::RelayProcess> relay_;
};

TEST_F(AudioServer, RelaysEveryMessageInOrderToEveryReaderWithTheLatencyAskedFor) {
  startRelay("127.0.0.41");
  auto r1 = connect("read:studio-1", Role::reader, 500);
  auto r2 = connect("read:studio-1", Role::reader, 80);
  ASSERT_TRUE(r1 && r2);
  waitForReaders("studio-1", 2);
  auto pub = connect("publish:studio-1", Role::publisher, 60);
  ASSERT_TRUE(pub) << pub.error().text;

  // The negotiated latency is exactly what each caller asked for, even
  // below libsrt's default of 120 ms.
  EXPECT_EQ(r1->intOption(SRTO_RCVLATENCY), 500);
  EXPECT_EQ(r2->intOption(SRTO_RCVLATENCY), 80);
  EXPECT_EQ(pub->intOption(SRTO_PEERLATENCY), 60);
  EXPECT_TRUE(relay_->waitForLine("accepted publisher \"studio-1\" from " + pub->localAddress() +
                                      " (latency 60 ms)",
                                  10s))
      << relay_->output();

  constexpr std::uint32_t kCount = 600;
  Received got1, got2;
  {
    std::jthread a([&] { got1 = receiveMessages(*r1, kCount, 30s); });
    std::jthread b([&] { got2 = receiveMessages(*r2, kCount, 30s); });
    sendRange(*pub, 0, kCount);
  }
  EXPECT_TRUE(exactly(got1, 0, kCount));
  EXPECT_TRUE(exactly(got2, 0, kCount));
}

TEST_F(AudioServer, ReaderWaitsForAPublisherAndStaysForTheNextOne) {
  startRelay("127.0.0.42");
  auto reader = connect("read:late", Role::reader);
  ASSERT_TRUE(reader) << reader.error().text;
  waitForReaders("late", 1);

  // Nobody publishes: nothing arrives, and the connection stays up.
  Received idle = receiveMessages(*reader, 1, 1500ms);
  EXPECT_TRUE(idle.messages.empty());
  EXPECT_FALSE(idle.broken);

  {
    auto first = connect("publish:late", Role::publisher);
    ASSERT_TRUE(first) << first.error().text;
    sendRange(*first, 0, 100);
    EXPECT_TRUE(exactly(receiveMessages(*reader, 100, 20s), 0, 100));
  }  // the first publisher goes away
  ASSERT_TRUE(relay_->waitForLine("closed publisher \"late\"", 10s)) << relay_->output();

  Received between = receiveMessages(*reader, 1, 1500ms);
  EXPECT_TRUE(between.messages.empty());
  EXPECT_FALSE(between.broken) << "the relay dropped the reader with its publisher";
  EXPECT_EQ(reader->state(), SRTS_CONNECTED);

  // The ID is free again and the waiting reader gets the new publisher's data.
  auto second = connect("publish:late", Role::publisher);
  ASSERT_TRUE(second) << second.error().text;
  sendRange(*second, 100, 200);
  EXPECT_TRUE(exactly(receiveMessages(*reader, 100, 20s), 100, 200));
  EXPECT_EQ(relay_->countLines("closed reader"), 0u) << relay_->output();
}

struct StreamIdCase {
  const char* name;
  std::string streamId;
  bool accepted;
};

TEST_F(AudioServer, ChecksStreamIdsAtConnect) {
  startRelay("127.0.0.43");
  const std::string max(100, 'x');
  const std::vector<StreamIdCase> cases = {
      {"publish, every allowed character", "publish:Az09._-", true},
      {"read, 100 characters", "read:" + max, true},
      {"publish, 100 characters", "publish:" + max, true},
      {"no stream ID", "", false},
      {"publish without ID", "publish:", false},
      {"read without ID", "read:", false},
      {"no prefix", "studio", false},
      {"unknown verb", "play:studio", false},
      {"verb in capitals", "READ:studio", false},
      {"101 characters", "read:" + max + "x", false},
      {"space", "read:stu dio", false},
      {"slash", "publish:../studio", false},
      {"colon in ID", "read:a:b", false},
      {"non-ASCII letter", "read:est\xc3\xba" "dio", false},
      {"line break", "read:a\naccepted reader \"a\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = relay_->lineCount();
    auto caller = connect(c.streamId, c.streamId.starts_with("publish:") ? Role::publisher : Role::reader);
    if (c.accepted) {
      EXPECT_TRUE(caller) << caller.error().text;
      continue;
    }
    ASSERT_FALSE(caller) << "connected";
    EXPECT_EQ(caller.error().reason, SRT_REJX_BAD_REQUEST) << caller.error().text;
    auto line = relay_->waitForLine("malformed stream ID", 5s, before);
    ASSERT_TRUE(line) << relay_->output();
    // One printable line per event, whatever the caller put in its ID.
    for (char ch : *line) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << *line;
  }
  EXPECT_EQ(relay_->countLines("accepted publisher \"") + relay_->countLines("accepted reader \""), 3u)
      << relay_->output();
}

// A UDP hop between a caller and the relay that puts bytes after the NUL
// of the stream ID "publish:nul" back into the handshake: libsrt itself cuts
// an ID at its first NUL before sending it, but a caller with an SRT stack
// of its own sends whatever it likes. In the handshake's stream ID block the
// ID travels in 32-bit words, each byte-reversed; the hop makes the block
// one word longer, "publish:nul" NUL "evil".
class StreamIdHop {
 public:
  StreamIdHop(const std::string& address, int listenPort, int relayPort) {
    const auto bound = [&](int port) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
      if (port != 0) {
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
      }
      return std::pair{fd, sa};
    };
    std::tie(callerSide_, std::ignore) = bound(listenPort);
    std::tie(relaySide_, relay_) = bound(0);
    relay_.sin_port = htons(static_cast<std::uint16_t>(relayPort));
    thread_ = std::thread([this] { run(); });
  }
  ~StreamIdHop() {
    stop_ = true;
    thread_.join();
    ::close(callerSide_);
    ::close(relaySide_);
  }
  bool rewrote() const { return rewrote_; }

 private:
  void run() {
    using namespace std::string_literals;
    // Block type 5 (stream ID), length 3 words, then the words.
    const std::string from = "\x00\x05\x00\x03lbup:hsi\x00lun"s;
    const std::string to = "\x00\x05\x00\x04lbup:hsi\x00lunlive"s;
    sockaddr_in caller{};
    char buf[2048];
    while (!stop_) {
      pollfd fds[2] = {{callerSide_, POLLIN, 0}, {relaySide_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof caller;
        ssize_t n = ::recvfrom(callerSide_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&caller), &len);
        if (n <= 0) continue;
        std::string packet(buf, static_cast<std::size_t>(n));
        if (auto at = packet.find(from); at != std::string::npos) {
          packet.replace(at, from.size(), to);
          rewrote_ = true;
        }
        ::sendto(relaySide_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&relay_), sizeof relay_);
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(relaySide_, buf, sizeof buf, 0);
        if (n > 0) {
          ::sendto(callerSide_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&caller),
                   sizeof caller);
        }
      }
    }
  }

  int callerSide_ = -1;
  int relaySide_ = -1;
  sockaddr_in relay_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> rewrote_{false};
  std::thread thread_;
};

// Cut at the NUL, the ID would be a valid one ("nul") that the caller did
// not ask for; the relay refuses it instead of routing it there.
TEST_F(AudioServer, RefusesAStreamIdWithANulInside) {
  startRelay("127.0.0.51");
  StreamIdHop hop(relay_->address(), 8891, relay_->port());
  auto caller = Caller::connect(relay_->address(), 8891, "publish:nul", Role::publisher);
  ASSERT_TRUE(hop.rewrote()) << "the hop never saw the stream ID block";
  ASSERT_FALSE(caller) << "connected";
  EXPECT_EQ(caller.error().reason, SRT_REJX_BAD_REQUEST) << caller.error().text;
  EXPECT_TRUE(relay_->waitForLine("malformed stream ID \"publish:nul\\x00evil\"", 5s)) << relay_->output();
  EXPECT_EQ(relay_->countLines("accepted publisher"), 0u) << relay_->output();
}

TEST_F(AudioServer, RefusesASecondPublisherAndKeepsTheFirst) {
  startRelay("127.0.0.44");
  auto reader = connect("read:busy", Role::reader);
  ASSERT_TRUE(reader);
  waitForReaders("busy", 1);
  auto pub = connect("publish:busy", Role::publisher);
  ASSERT_TRUE(pub);
  sendRange(*pub, 0, 100);

  auto intruder = connect("publish:busy", Role::publisher);
  ASSERT_FALSE(intruder) << "a second publisher was let in";
  EXPECT_EQ(intruder.error().reason, SRT_REJX_CONFLICT) << intruder.error().text;
  EXPECT_TRUE(relay_->waitForLine("stream \"busy\" already has a publisher", 5s)) << relay_->output();

  sendRange(*pub, 100, 200);
  EXPECT_TRUE(exactly(receiveMessages(*reader, 200, 20s), 0, 200));

  // Two publishers racing for a fresh ID: exactly one gets it.
  for (int round = 0; round < 5; ++round) {
    const std::string sid = "publish:race-" + std::to_string(round);
    std::optional<std::expected<Caller, Refusal>> a, b;
    {
      std::atomic<bool> go{false};
      std::jthread ta([&] {
        while (!go) std::this_thread::yield();
        a = connect(sid, Role::publisher);
      });
      std::jthread tb([&] {
        while (!go) std::this_thread::yield();
        b = connect(sid, Role::publisher);
      });
      go = true;
    }
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->has_value(), b->has_value()) << "round " << round;
    const auto& refused = a->has_value() ? *b : *a;
    if (!refused) {
      EXPECT_EQ(refused.error().reason, SRT_REJX_CONFLICT);
    }
  }
}

TEST_F(AudioServer, APublisherThatRestartsAtOnceGetsItsIdBack) {
  startRelay("127.0.0.50");
  auto reader = connect("read:again", Role::reader);
  ASSERT_TRUE(reader);
  waitForReaders("again", 1);

  // A sender that restarts closes its connection and calls again without a
  // pause, before the relay's loop has cleaned up the old one.
  std::uint32_t next = 0;
  auto pub = connect("publish:again", Role::publisher);
  ASSERT_TRUE(pub) << pub.error().text;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    sendRange(*pub, next, next + 20);
    ASSERT_TRUE(exactly(receiveMessages(*reader, 20, 20s), next, next + 20));
    next += 20;
    pub->close();
    pub = connect("publish:again", Role::publisher);
    ASSERT_TRUE(pub) << "the restarted publisher was refused: " << pub.error().text << "\n"
                     << relay_->output();
  }

  // The old connections' clean-up left the newest claim in place: it still
  // reaches the reader, and a second publisher is still refused.
  ASSERT_TRUE(relay_->waitForLine("closed publisher \"again\"", 10s)) << relay_->output();
  auto intruder = connect("publish:again", Role::publisher);
  ASSERT_FALSE(intruder) << "a second publisher was let in";
  EXPECT_EQ(intruder.error().reason, SRT_REJX_CONFLICT);
  sendRange(*pub, next, next + 20);
  EXPECT_TRUE(exactly(receiveMessages(*reader, 20, 20s), next, next + 20));
}

TEST_F(AudioServer, LaggingFrozenOrVanishedReadersDoNotDisturbTheOthers) {
  startRelay("127.0.0.45");
  auto good = connect("read:crowd", Role::reader);
  auto vanishing = connect("read:crowd", Role::reader);
  auto idle = connect("read:crowd", Role::reader);  // connected, never reads
  ASSERT_TRUE(good && vanishing && idle);
  const std::string vanishingPeer = vanishing->localAddress();
  const std::string idlePeer = idle->localAddress();

  // A reader in another process that will be frozen mid-stream (its libsrt
  // stops answering altogether). The raw demuxer takes any bytes.
  auto frozen = fixture::ChildProcess::start(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-f", "u8", "-ar", "8000", "-ac",
       "1", "-i", relay_->url("read:crowd"), "-f", "null", "-"},
      {.name = "frozen ffmpeg reader"});
  ASSERT_TRUE(frozen) << frozen.error().text;
  waitForReaders("crowd", 4);

  auto pub = connect("publish:crowd", Role::publisher);
  ASSERT_TRUE(pub);

  // About 8 s at 100 messages a second: longer than the 5 s after which
  // libsrt gives up on a silent peer, so the frozen reader is dropped while
  // the publisher is still sending.
  constexpr std::uint32_t kCount = 800;
  Received got;
  {
    std::jthread collector([&] { got = receiveMessages(*good, kCount, 60s); });
    sendRange(*pub, 0, 50, 10ms);
    vanishing->close();  // gone without a word about it
    sendRange(*pub, 50, 100, 10ms);
    ASSERT_TRUE((*frozen)->pause());
    sendRange(*pub, 100, kCount, 10ms);
  }
  EXPECT_TRUE(exactly(got, 0, kCount));

  EXPECT_TRUE(relay_->waitForLine("closed reader \"crowd\" from " + vanishingPeer, 10s))
      << relay_->output();
  // The frozen one is dropped once libsrt's peer idle time-out (5 s) passes.
  EXPECT_TRUE(relay_->waitForLines("closed reader \"crowd\"", 2, 15s)) << relay_->output();
  EXPECT_EQ(relay_->countLines("closed reader \"crowd\""), 2u) << relay_->output();
  EXPECT_EQ(relay_->countLines("closed reader \"crowd\" from " + idlePeer), 0u) << relay_->output();
  EXPECT_EQ(idle->state(), SRTS_CONNECTED);

  // Still serving: a newcomer gets what is published from now on.
  auto newcomer = connect("read:crowd", Role::reader);
  ASSERT_TRUE(newcomer);
  waitForReaders("crowd", 5);
  sendRange(*pub, kCount, kCount + 50);
  EXPECT_TRUE(exactly(receiveMessages(*newcomer, 50, 20s), kCount, kCount + 50));
}

TEST_F(AudioServer, CarriesFfmpegsAacStreamToFfmpegsDecoder) {
  startRelay("127.0.0.46");
  char dirTemplate[] = "/tmp/divadir-relay-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::filesystem::path dir = dirTemplate;
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  const std::filesystem::path raw = dir / "decoded.raw";

  // The reader connects first and waits for the publisher.
  auto reader = fixture::ChildProcess::start(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info", "-i",
       relay_->url("read:tone") + "&latency=300000", "-t", "3", "-vn", "-ac", "1", "-ar", "48000",
       "-f", "s16le", "-y", raw.string()},
      {.name = "ffmpeg reader"});
  ASSERT_TRUE(reader) << reader.error().text;
  waitForReaders("tone", 1);

  auto publisher = fixture::ChildProcess::start(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
       "sine=frequency=997:sample_rate=48000:duration=60", "-c:a", "aac", "-b:a", "96k", "-f",
       "mpegts", relay_->url("publish:tone") + "&latency=300000&pkt_size=1316"},
      {.name = "ffmpeg publisher"});
  ASSERT_TRUE(publisher) << publisher.error().text;

  auto done = (*reader)->waitForExit(90s);
  ASSERT_TRUE(done) << "the reader did not finish\n" << (*reader)->output();
  EXPECT_TRUE(done->cleanExit()) << done->describe() << "\n" << (*reader)->output();
  (*publisher)->stop();
  EXPECT_TRUE((*reader)->waitForLine("Audio: aac", 0s)) << (*reader)->output();

  auto samples = tone::readRawPCM(raw);
  ASSERT_TRUE(samples);
  ASSERT_GE(samples->size(), static_cast<std::size_t>(2.5 * tone::kSampleRate));
  auto mid = tone::window(*samples, 1.0, 1.5);
  EXPECT_NEAR(tone::measureFrequency(mid), 997.0, 2.0);
  // lavfi's sine peaks at 1/8 of full scale, about -18 dBFS.
  EXPECT_NEAR(tone::rmsDbfs(mid), tone::sineRmsDbfs(-18.06), 2.0);
}

TEST_F(AudioServer, StopsCleanlyOnSigtermOrSigintWithClientsConnected) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    startRelay("127.0.0.47");
    auto reader = connect("read:bye", Role::reader);
    auto pub = connect("publish:bye", Role::publisher);
    ASSERT_TRUE(reader && pub);
    waitForReaders("bye", 1);
    ASSERT_TRUE(relay_->waitForLine("accepted publisher \"bye\"", 10s));

    ASSERT_TRUE(relay_->process().signal(sig));
    auto st = relay_->process().waitForExit(10s);
    ASSERT_TRUE(st) << "still running\n" << relay_->output();
    EXPECT_TRUE(st->cleanExit()) << st->describe();
    EXPECT_TRUE(relay_->waitForLine("closed publisher \"bye\"", 2s)) << relay_->output();
    EXPECT_TRUE(relay_->waitForLine("closed reader \"bye\"", 2s)) << relay_->output();

    // The relay said goodbye: the reader sees its connection end.
    Received after = receiveMessages(*reader, 1, 10s);
    EXPECT_TRUE(after.broken);
    TearDown();
    relay_.reset();
  }
}

TEST_F(AudioServer, GoesOnServingAfterBeingFrozenBriefly) {
  startRelay("127.0.0.48");
  auto reader = connect("read:nap", Role::reader, 1000);
  ASSERT_TRUE(reader);
  waitForReaders("nap", 1);
  auto pub = connect("publish:nap", Role::publisher, 1000);
  ASSERT_TRUE(pub);

  Received got;
  {
    std::jthread collector([&] { got = receiveMessages(*reader, 300, 30s); });
    sendRange(*pub, 0, 100, 5ms);
    ASSERT_TRUE(relay_->pause());
    std::this_thread::sleep_for(2s);  // well below libsrt's 5 s idle time-out
    ASSERT_TRUE(relay_->resume());
    sendRange(*pub, 100, 300, 5ms);
  }
  // libsrt recovers what was lost while the relay slept if it can, and drops
  // what is too late for the latency; what arrives is intact and in order,
  // and everything sent after the pause is there.
  ASSERT_FALSE(got.messages.empty());
  std::uint32_t last = 0;
  bool first = true;
  for (const auto& m : got.messages) {
    std::uint32_t i = indexOf(m);
    ASSERT_LT(i, 300u);
    ASSERT_EQ(m, message(i));
    if (!first) {
      ASSERT_GT(i, last);
    }
    last = i;
    first = false;
  }
  Received rest{std::vector<Bytes>(got.messages.end() - std::min<std::size_t>(got.messages.size(), 100),
                                   got.messages.end())};
  EXPECT_TRUE(exactly(rest, 200, 300));
}

struct BadStart {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  const char* says;
};

TEST_F(AudioServer, RefusesToStartWithoutAUsableAddress) {
  startRelay("127.0.0.49");
  // The same address again: the second relay must fail, not share the port.
  auto second = fixture::RelayProcess::start({.address = "127.0.0.49"});
  ASSERT_FALSE(second) << "two relays listen on 127.0.0.49:8890";
  EXPECT_NE(second.error().text.find("cannot listen on 127.0.0.49:8890"), std::string::npos)
      << second.error().text;

  const std::vector<BadStart> cases = {
      {"host name instead of address", {"--listen", "localhost"}, 1, "not an IPv4 address"},
      {"port out of range", {"--port", "65536"}, 2, "--port"},
      {"port not a number", {"--port", "88a"}, 2, "--port"},
      {"missing value", {"--listen"}, 2, "needs a value"},
      {"unknown argument", {"--verbose"}, 2, "unknown argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {fixture::audioServerBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = fixture::ChildProcess::start(argv, {.name = c.name});
    ASSERT_TRUE(p) << p.error().text;
    auto st = (*p)->waitForExit(10s);
    ASSERT_TRUE(st) << (*p)->output();
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, c.exitCode);
    EXPECT_TRUE((*p)->waitForLine(c.says, 2s)) << (*p)->output();
  }

  // Port 0: any free port, reported on the listening line and usable.
  auto any = fixture::RelayProcess::start({.address = "127.0.0.49", .port = 0});
  ASSERT_TRUE(any) << any.error().text;
  EXPECT_NE((*any)->port(), fixture::kAudioServerPort);
  auto caller = Caller::connect("127.0.0.49", (*any)->port(), "read:any", Role::reader);
  EXPECT_TRUE(caller) << caller.error().text;
  EXPECT_TRUE((*any)->stop().cleanExit());
}

// The fixture's last resort: a child that ignores SIGTERM is killed after
// the grace period, and what it printed is still there.
TEST(ChildProcessFixture, StopKillsAChildThatIgnoresSigterm) {
  auto child = fixture::ChildProcess::start(
      {"sh", "-c", "trap '' TERM; echo ready >&2; while :; do :; done"}, {.name = "stubborn sh"});
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE((*child)->waitForLine("ready", 10s));
  const auto started = fixture::Clock::now();
  fixture::ExitStatus st = (*child)->stop(500ms);
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_LT(fixture::Clock::now() - started, 10s);
  EXPECT_FALSE((*child)->signal(SIGCONT)) << "signalled a reaped PID";
  EXPECT_EQ((*child)->countLines("ready"), 1u);
}

}  // namespace
