// The SRT input of a receive session against the real libsrt and the relay
// of tools/audio-server on 127.0.0.80; a publisher made with the same libsrt
// feeds it numbered payloads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "receive/network_input.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRelayAddress = "127.0.0.80";
constexpr transport::IPv4 kRelayIP{127, 0, 0, 80};
constexpr std::size_t kPayload = 1316;

// Payload k: every byte derived from k and its position, so reordering,
// loss or duplication all show.
std::vector<std::uint8_t> payload(int k) {
  std::vector<std::uint8_t> p(kPayload);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((k * 31 + i * 7) % 251);
  return p;
}

// An SRT publisher over the same libsrt table the product uses.
class Publisher {
 public:
  static base::Result<std::unique_ptr<Publisher>> connect(const transport::NativeAudioAPI& api, int port,
                                                          const std::string& id) {
    const transport::SrtSocket s = api.createSocket();
    if (s < 0) return base::fail("publisher socket");
    auto p = std::unique_ptr<Publisher>(new Publisher(api, s));
    for (auto [opt, v] : {std::pair{transport::kSrtoTransType, transport::kSrttLive},
                          std::pair{transport::kSrtoSender, 1}, std::pair{transport::kSrtoLatency, 120},
                          std::pair{transport::kSrtoPayloadSize, transport::kSrtLivePayloadSize}}) {
      if (auto ok = api.option(s, opt, v); !ok) return std::unexpected(ok.error());
    }
    if (!api.setStreamID(s, transport::publishStreamID(id))) return base::fail("publisher stream id");
    const auto sa = transport::srtSocketAddress(kRelayIP, static_cast<std::uint16_t>(port));
    if (api.connect(s, sa.data(), static_cast<int>(sa.size())) < 0) return base::fail("publisher connect");
    return p;
  }
  ~Publisher() { api_.closeSocket(sock_); }

  bool send(const std::vector<std::uint8_t>& bytes) {
    return api_.send(sock_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), -1,
                     1) == static_cast<int>(bytes.size());
  }

 private:
  Publisher(const transport::NativeAudioAPI& api, transport::SrtSocket s) : api_(api), sock_(s) {}
  const transport::NativeAudioAPI& api_;
  transport::SrtSocket sock_;
};

class NetworkInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto relay = fixture::RelayProcess::start({.address = kRelayAddress, .port = 0});
    ASSERT_TRUE(relay) << relay.error().text;
    relay_ = std::move(*relay);
    auto api = native_.load();
    ASSERT_TRUE(api) << api.error().text;
    api_ = *api;
  }

  base::Result<std::shared_ptr<receive::networkAudioInput>> open(const std::string& id,
                                                                 std::stop_token token = {}) {
    return receive::openNetworkAudioInput(native_, token, kRelayIP,
                                          static_cast<std::uint16_t>(relay_->port()), id, core::Latency());
  }

  // Opens the reader, then the publisher once the relay has the reader.
  void connectBoth(const std::string& id) {
    auto in = open(id);
    ASSERT_TRUE(in) << in.error().text;
    input_ = std::move(*in);
    ASSERT_TRUE(relay_->waitForLine("accepted reader \"" + id + "\"", 10s)) << relay_->output();
    auto pub = Publisher::connect(*api_, relay_->port(), id);
    ASSERT_TRUE(pub) << pub.error().text;
    publisher_ = std::move(*pub);
    ASSERT_TRUE(relay_->waitForLine("accepted publisher \"" + id + "\"", 10s)) << relay_->output();
  }

  transport::NativeAudio native_{transport::nativeLibraryFiles({})};
  const transport::NativeAudioAPI* api_ = nullptr;
  std::unique_ptr<fixture::RelayProcess> relay_;
  std::unique_ptr<Publisher> publisher_;
  std::shared_ptr<receive::networkAudioInput> input_;  // last: closed first
};

TEST_F(NetworkInputTest, DeliversPayloadsInOrderWithoutSpanningBlocksAndSurvivesAGap) {
  ASSERT_NO_FATAL_FAILURE(connectBoth("ordem"));
  constexpr int kFirst = 10, kSecond = 10;
  for (int k = 0; k < kFirst; ++k) ASSERT_TRUE(publisher_->send(payload(k)));

  // A 100-byte read takes the front of the first payload; the next read
  // returns the rest of that payload and nothing of the second.
  std::vector<std::uint8_t> got;
  std::uint8_t small[100];
  ASSERT_EQ(input_->read(small), 100u);
  got.insert(got.end(), small, small + 100);
  std::vector<std::uint8_t> big(8192);
  ASSERT_EQ(input_->read(big), kPayload - 100);
  got.insert(got.end(), big.begin(), big.begin() + (kPayload - 100));

  // Half a second without data: several receive time-outs, no error.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(input_->done().isClosed());
  EXPECT_FALSE(input_->error());
  for (int k = kFirst; k < kFirst + kSecond; ++k) ASSERT_TRUE(publisher_->send(payload(k)));

  while (got.size() < (kFirst + kSecond) * kPayload) {
    const std::size_t n = input_->read(big);
    ASSERT_EQ(n, kPayload) << "after " << got.size() << " bytes";
    got.insert(got.end(), big.begin(), big.begin() + n);
  }
  std::vector<std::uint8_t> want;
  for (int k = 0; k < kFirst + kSecond; ++k) {
    const auto p = payload(k);
    want.insert(want.end(), p.begin(), p.end());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(input_->bytes(), want.size());
  EXPECT_GT(input_->first(), 0);
}

TEST_F(NetworkInputTest, RelayGoneEndsTheReaderWithTheBrokenLinkError) {
  ASSERT_NO_FATAL_FAILURE(connectBoth("queda"));
  ASSERT_TRUE(publisher_->send(payload(1)));
  ASSERT_TRUE(fixture::waitUntil([&] { return input_->bytes() == kPayload; }, 5s));

  relay_->stop();
  ASSERT_TRUE(input_->done().wait(base::deadlineIn(15s)));
  ASSERT_TRUE(input_->error());
  EXPECT_EQ(input_->error()->text, receive::kInputBrokenText);
  // What arrived before the break is still read, then the end.
  std::vector<std::uint8_t> buf(4096);
  EXPECT_EQ(input_->read(buf), kPayload);
  EXPECT_EQ(input_->read(buf), 0u);
}

TEST_F(NetworkInputTest, CloseEndsAReaderWaitingOnAFullQueue) {
  ASSERT_NO_FATAL_FAILURE(connectBoth("cheia"));
  for (int k = 0; k < 40; ++k) ASSERT_TRUE(publisher_->send(payload(k)));
  ASSERT_TRUE(fixture::waitUntil([&] { return input_->queued() == receive::kInputQueueCapacity; }, 10s));
  // The reader now waits for room; nothing has been dropped.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(input_->queued(), receive::kInputQueueCapacity);

  const auto t0 = Clock::now();
  input_->close();
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_TRUE(input_->done().isClosed());
  EXPECT_FALSE(input_->error()) << "a cancelled reader records no error";
  std::vector<std::uint8_t> buf(4096);
  EXPECT_EQ(input_->read(buf), 0u) << "a cancelled input reads as the end";
}

TEST_F(NetworkInputTest, ReadCallbackFindsTheInputAndRefusesBadRequests) {
  ASSERT_NO_FATAL_FAILURE(connectBoth("registro"));
  ASSERT_TRUE(publisher_->send(payload(3)));
  ASSERT_TRUE(fixture::waitUntil([&] { return input_->bytes() == kPayload; }, 5s));

  const auto cb = receive::nativeInputReadCallback();
  ASSERT_EQ(cb, receive::nativeInputReadCallback()) << "one callback for the process";
  const std::uintptr_t id = receive::registerNetworkInput(input_);
  const std::uintptr_t other = receive::registerNetworkInput(input_);
  EXPECT_GT(other, id) << "identifiers are never reused";
  receive::unregisterNetworkInput(other);

  std::vector<unsigned char> buf(receive::kMaxMediaReadLength + 1);
  void* const opaque = reinterpret_cast<void*>(id);
  EXPECT_EQ(cb(opaque, buf.data(), receive::kMaxMediaReadLength + 1), 0);
  EXPECT_EQ(cb(opaque, nullptr, 100), 0);
  EXPECT_EQ(cb(opaque, buf.data(), 0), 0);
  EXPECT_EQ(cb(reinterpret_cast<void*>(other), buf.data(), 100), 0) << "no longer registered";
  // None of those took anything: the payload is still whole.
  ASSERT_EQ(cb(opaque, buf.data(), receive::kMaxMediaReadLength), static_cast<std::ptrdiff_t>(kPayload));
  const auto want = payload(3);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));

  receive::unregisterNetworkInput(id);
  receive::unregisterNetworkInput(id);  // twice: nothing happens
  EXPECT_FALSE(receive::findNetworkInput(id));
}

// A runtime folder with libsrt but no libopus: a receive link needs libsrt
// alone and still reads; sending, which needs both, fails as it always did,
// naming the library that is missing.
TEST_F(NetworkInputTest, ReceivingNeedsLibsrtOnly) {
  transport::NativeLibraryFiles files = transport::nativeLibraryFiles({});
  files.opus = {(std::filesystem::temp_directory_path() / "divadir-absent" / "libopus.so.0").string()};
  transport::NativeAudio srtOnly(files);
  {
    auto in = receive::openNetworkAudioInput(srtOnly, {}, kRelayIP, static_cast<std::uint16_t>(relay_->port()),
                                             "sem_opus", core::Latency());
    ASSERT_TRUE(in) << in.error().text;
    ASSERT_TRUE(relay_->waitForLine("accepted reader \"sem_opus\"", 10s)) << relay_->output();
    auto pub = Publisher::connect(*api_, relay_->port(), "sem_opus");
    ASSERT_TRUE(pub) << pub.error().text;
    ASSERT_TRUE((*pub)->send(payload(7)));
    std::vector<std::uint8_t> got(4096);
    got.resize((*in)->read(got));
    EXPECT_EQ(got, payload(7));
    (*in)->close();
  }
  auto sending = srtOnly.load();
  ASSERT_FALSE(sending);
  EXPECT_NE(sending.error().text.find(files.opus.front()), std::string::npos) << sending.error().text;
  EXPECT_TRUE(srtOnly.close(transport::NativeLinks{}));
}

TEST_F(NetworkInputTest, OpenFailuresCloseTheSocketAndSayWhy) {
  base::CancelSource cancelled;
  cancelled.cancel();
  const std::uint8_t eightBytes[8] = {127, 0, 0, 80, 0, 0, 0, 0};
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 80};
  struct Case {
    const char* name;
    std::span<const std::uint8_t> address;
    std::stop_token token;
    bool connects;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled before connecting", kRelayIP, cancelled.token(), false, base::kCancelledText},
      {"address of 8 bytes reads as 0.0.0.0", eightBytes, {}, false, receive::kInputConnectFailedText},
      {"IPv4-mapped form connects", mapped, {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A port where nothing listens for the 0.0.0.0 case: another relay may
    // own 8890 on the machine, and 0.0.0.0 reaches every local address.
    const std::uint16_t port = c.connects ? static_cast<std::uint16_t>(relay_->port()) : 9;
    auto in = receive::openNetworkAudioInput(native_, c.token, c.address, port, "falhas", core::Latency());
    if (c.connects) {
      ASSERT_TRUE(in) << in.error().text;
      (*in)->close();
    } else {
      ASSERT_FALSE(in);
      EXPECT_EQ(in.error().text, c.error);
    }
  }
  // The failed attempts left no reader behind on the relay either.
  EXPECT_EQ(relay_->countLines("accepted reader \"falhas\""), 1u);
}

}  // namespace
