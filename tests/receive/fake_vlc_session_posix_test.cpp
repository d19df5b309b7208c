// The receive session's ways out that the real libVLC cannot be made to
// take on demand, with a scripted libVLC (tests/receive/fake_vlc) that the
// session finds and binds as it would the real one. Everything else is
// real: the relay on 127.0.0.92 accepting the session as a reader, libsrt,
// the wave output of the private PulseAudio daemon.
//
// Each case checks the error the attempt ends with and that its tear-down
// gave back everything it had made: no libVLC object alive, no session
// counted, the relay's reader closed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "audio/wave_out.h"
#include "receive/receive_session.h"
#include "receive/receivers.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAddress = "127.0.0.92";

// The fake's script and counts, through a handle of the test's own.
struct FakeVLC {
  void* handle = nullptr;
  void (*configure)(int failAt, int state, int audioBlocks) = nullptr;
  int (*alive)() = nullptr;
  int (*stops)() = nullptr;

  bool open() {
    const std::string lib = std::string(DIVADIR_FAKE_VLC_RUNTIME) + "/vlc/libvlc.so.5";
    handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    configure = reinterpret_cast<decltype(configure)>(::dlsym(handle, "fakevlc_configure"));
    alive = reinterpret_cast<decltype(alive)>(::dlsym(handle, "fakevlc_alive"));
    stops = reinterpret_cast<decltype(stops)>(::dlsym(handle, "fakevlc_stops"));
    return configure && alive && stops;
  }
  ~FakeVLC() {
    if (handle) ::dlclose(handle);
  }
};

class FakeVLCSessionTest : public fixture::FolderTest<pulse::PulseTest> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fake_.open()) << ::dlerror();
    auto relay = fixture::RelayProcess::start({.address = kAddress});
    ASSERT_TRUE(relay) << relay.error().text;
    relay_ = std::move(*relay);
    transport::AudioServerSettings settings = transport::AudioServerSettings::fromBuild();
    settings.host = kAddress;
    server_ = std::make_unique<transport::AudioServer>(settings);
    parts_ = std::make_unique<receive::ReceiveParts>(
        receive::ReceiveParts{native_, *server_, *waveOut_, sessions_, dir_, DIVADIR_FAKE_VLC_RUNTIME});
  }
  void TearDown() override {
    relay_.reset();
    FolderTest::TearDown();
  }

  // One attempt to its end (the live flag stays true throughout).
  base::Status attempt(core::Latency latency = core::Latency()) {
    auto live = std::make_shared<receive::RunLive>();
    receive::ReceiveHooks hooks;
    hooks.ready = [this] { ready_.store(true); };
    const std::size_t readers = relay_->countLines("closed reader \"fake\"");
    auto r = receive::runVLCReceiver(*parts_, "fake", latency, receive::kWaveMapperDevice, live, hooks);
    // Everything the attempt made is gone.
    EXPECT_EQ(fake_.alive(), 0) << "a libVLC object outlived the session";
    EXPECT_EQ(sessions_.active(), 0);
    EXPECT_TRUE(sessions_.waitIdle(base::deadlineIn(10s)));
    EXPECT_TRUE(relay_->waitForLines("closed reader \"fake\"", readers + 1, 10s)) << relay_->output();
    return r;
  }

  FakeVLC fake_;
  std::unique_ptr<fixture::RelayProcess> relay_;
  transport::NativeAudio native_{transport::nativeLibraryFiles({})};
  std::unique_ptr<transport::AudioServer> server_;
  std::unique_ptr<audio::WaveOutDriver> waveOut_ = audio::systemWaveOut();
  receive::ReceiveSessionCounter sessions_;
  std::unique_ptr<receive::ReceiveParts> parts_;
  std::atomic<bool> ready_{false};
};

// The player ends (state 6) or fails (7): the first watch tick ends the
// attempt with the state's number.
TEST_F(FakeVLCSessionTest, APlayerThatEndsOrFailsEndsTheAttempt) {
  for (const int state : {6, 7}) {
    SCOPED_TRACE(state);
    fake_.configure(0, state, 0);
    const int stopsBefore = fake_.stops();
    const auto t0 = Clock::now();
    const auto r = attempt();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "o VLC encerrou a recepção (estado " + std::to_string(state) + ")");
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_EQ(fake_.stops(), stopsBefore + 1) << "the player is stopped before it is released";
  }
}

// Decoded audio that stops while the player goes on playing: 10 s + L after
// the last block the attempt ends, and not before.
TEST_F(FakeVLCSessionTest, ADecoderThatFallsSilentEndsTheAttempt) {
  fake_.configure(0, 3, 5);
  const auto t0 = Clock::now();
  const auto r = attempt(*core::Latency::fromMS(1));
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, receive::kDecoderSilentText);
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);
}

// Each libVLC object failing to be made: the attempt's error says which,
// and the tear-down releases exactly what had been made before it.
TEST_F(FakeVLCSessionTest, APartlyMadePlayerIsTornDown) {
  const struct {
    int failAt;
    const char* error;
  } cases[] = {
      {1, receive::kNoInstanceText},
      {2, receive::kNoMediaText},
      {3, receive::kNoPlayerText},
      {4, receive::kPlayRefusedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt);
    fake_.configure(c.failAt, 3, 0);
    const int stopsBefore = fake_.stops();
    const auto r = attempt();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    // Only a player that was made is stopped.
    EXPECT_EQ(fake_.stops(), stopsBefore + (c.failAt == 4 ? 1 : 0));
    EXPECT_FALSE(ready_.load()) << "nothing may have played";
  }
}

}  // namespace
