// The tests' libVLC stand-in (tests/receive/libvlc_standin) against the real
// libVLC, on the same stream at the same time: FFmpeg publishes a tone
// through the relay on 127.0.0.150, and two receive players, built the way a
// receive attempt builds its player (newNetworkPlayer: the session's libVLC
// arguments, the SRT input through the media read callback, the bridge
// registry's audio callback), read it side by side, one on each library.
// What the Windows tests under Wine take from the stand-in must be what
// libVLC would give: the same tone at the same level, blocks of the same
// size at the same rate, the first audio at about the same time, the same
// states; and a whole receive attempt on the stand-in plays the tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/wave_out.h"
#include "platform/paths.h"
#include "receive/network_input.h"
#include "receive/receive_session.h"
#include "receive/vlc_api.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"
#include "support/tone.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAddress = "127.0.0.150";
constexpr double kHz = 997.0;
constexpr double kPeakDbfs = -12.0;
constexpr auto kListen = 8s;  // how long each player is listened to
// How far the stand-in's first audio may be from libVLC's. Both hand over a
// block as soon as it is decoded; libVLC takes longer to build its decoder
// and audio output (measured on a busy 2-core machine: the stand-in's first
// block 0.25 to 0.66 s earlier). One difference is known and not held
// against it: at the start libVLC hands over about 1 s of what the relay and
// libsrt held back, the stand-in only 0.1 to 0.5 s (it begins nearer the
// live edge); the session's delay keeper drops such a surplus either way.
constexpr auto kFirstAudioBound = 1000ms;

fs::path standinRuntime() { return DIVADIR_LIBVLC_STANDIN_RUNTIME; }

// What one player handed the audio callback.
struct Heard {
  std::string library;
  std::vector<std::int16_t> samples;
  std::vector<Clock::time_point> at;  // one per block
  std::map<std::size_t, int> sizes;   // samples per block -> blocks
  std::optional<Clock::duration> firstAudio;  // from play
  std::vector<int> states;            // get_state, each distinct value in order
  std::string error;

  // Blocks per second once the start's catching up is over: from 3 s after
  // the first block to the last.
  double blocksPerSecond() const {
    if (at.empty()) return 0;
    const auto from = std::find_if(at.begin(), at.end(), [&](auto t) { return t >= at.front() + 3s; });
    if (from == at.end() || from == at.end() - 1) return 0;
    return static_cast<double>(at.end() - 1 - from) / std::chrono::duration<double>(at.back() - *from).count();
  }
  // Seconds of silence before the tone's first sample above -30 dBFS.
  double leadingSilence() const {
    const auto loud = std::find_if(samples.begin(), samples.end(), [](std::int16_t v) { return std::abs(v) > 1036; });
    return static_cast<double>(loud - samples.begin()) / tone::kSampleRate;
  }
  // Audio handed over beyond real time: what a start catches up on (the
  // stream the relay and libsrt held back when the player began).
  double burstSeconds() const {
    if (at.size() < 2) return 0;
    return static_cast<double>(samples.size()) / tone::kSampleRate -
           std::chrono::duration<double>(at.back() - at.front()).count();
  }
  std::size_t usualSize() const {
    auto it = std::max_element(sizes.begin(), sizes.end(), [](auto a, auto b) { return a.second < b.second; });
    return it == sizes.end() ? 0 : it->first;
  }
};

// One player on `folder`'s library reading stream `id`, listened to for
// kListen on the calling thread, then torn down in the session's order.
Heard listen(transport::NativeAudio& native, const transport::IPv4& ip, const std::string& id,
             const fs::path& folder, const std::string& name) {
  Heard h;
  h.library = name;
  std::stop_source stop;
  auto input = receive::openNetworkAudioInput(native, stop.get_token(), ip, transport::kAudioServerPort, id,
                                              core::Latency::orDefault(300), {});
  if (!input) {
    h.error = "input: " + input.error().text;
    return h;
  }
  auto api = receive::loadVLCFrom(folder);
  if (!api) {
    h.error = "load: " + api.error().text;
    (*input)->close();
    return h;
  }
  auto bridge = receive::newVLCBridge(64);
  const auto bridgeID = receive::registerVLCBridge(bridge);
  receive::NetworkPlayer player;
  if (auto made = receive::newNetworkPlayer(*api, *input, bridgeID, player); !made) {
    h.error = "player: " + made.error().text;
  } else {
    const auto t0 = Clock::now();
    if (api->playerPlay(player.player) != 0) h.error = "play refused";
    while (h.error.empty() && Clock::now() - t0 < kListen) {
      const int state = api->playerState(player.player);
      if (h.states.empty() || h.states.back() != state) h.states.push_back(state);
      auto block = bridge->frames.receive(base::deadlineIn(20ms));
      if (!block) continue;
      const auto now = Clock::now();
      if (!h.firstAudio) h.firstAudio = now - t0;
      const auto got = tone::samplesFromPCM(*block.value);
      h.at.push_back(now);
      h.sizes[got.size()]++;
      h.samples.insert(h.samples.end(), got.begin(), got.end());
    }
  }
  (*input)->cancel();
  receive::unregisterVLCBridge(bridgeID);
  if (player.player != nullptr) {
    api->playerStop(player.player);
    h.states.push_back(api->playerState(player.player));
    api->playerRelease(player.player);
  }
  if (player.inputID != 0) receive::unregisterNetworkInput(player.inputID);
  if (player.media != nullptr) api->mediaRelease(player.media);
  if (player.instance != nullptr) api->releaseInstance(player.instance);
  api->unload();
  (*input)->close();
  return h;
}

class LibVLCStandinTest : public fixture::FolderTest<pulse::PulseTest> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* v : {"SONVALE_VLC_DIR", "VLC_HOME", "VLC_PLUGIN_PATH"}) platform::unsetEnvironmentVariable(v);
    auto relay = fixture::RelayProcess::start({.address = kAddress});
    ASSERT_TRUE(relay) << relay.error().text;
    relay_ = std::move(*relay);
    transport::AudioServerSettings settings = transport::AudioServerSettings::fromBuild();
    settings.host = kAddress;
    server_ = std::make_unique<transport::AudioServer>(settings);
  }
  void TearDown() override {
    platform::unsetEnvironmentVariable("VLC_PLUGIN_PATH");
    publisher_.reset();
    relay_.reset();
    FolderTest::TearDown();
  }

  // FFmpeg publishing the tone with `encoder` in MPEG-TS, in real time.
  void publish(const std::string& id, const std::string& encoder) {
    char source[128];
    std::snprintf(source, sizeof source, "aevalsrc=%.6f*sin(2*PI*%.3f*t):s=48000", std::pow(10.0, kPeakDbfs / 20.0),
                  kHz);
    const std::string url = "srt://" + std::string(kAddress) + ":8890?streamid=publish:" + id +
                            "&pkt_size=1316&mode=caller&transtype=live";
    auto p = fixture::ChildProcess::start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f",
                                           "lavfi", "-i", source, "-ac", "1", "-c:a", encoder, "-b:a", "128k", "-f",
                                           "mpegts", url},
                                          {.name = "ffmpeg " + id});
    ASSERT_TRUE(p) << p.error().text;
    publisher_ = std::move(*p);
    ASSERT_TRUE(relay_->waitForLine("accepted publisher \"" + id + "\"", 15s)) << relay_->output();
  }

  transport::IPv4 ip() {
    std::stop_source s;
    auto r = server_->resolveAudioServer(s.get_token());
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : transport::IPv4{};
  }

  std::unique_ptr<fixture::RelayProcess> relay_;
  std::unique_ptr<fixture::ChildProcess> publisher_;
  std::unique_ptr<transport::AudioServer> server_;
  transport::NativeAudio native_{transport::nativeLibraryFiles({})};
  std::unique_ptr<audio::WaveOutDriver> waveOut_ = audio::systemWaveOut();
  receive::ReceiveSessionCounter sessions_;
};

// libVLC and the stand-in side by side on the same AAC and Opus streams.
TEST_F(LibVLCStandinTest, DecodesAsLibVLCDoes) {
  struct Case {
    const char* encoder;
    std::size_t blockSamples;  // one decoded frame at 48 kHz
  };
  const Case cases[] = {{"aac", 1024}, {"libopus", 960}};
  auto system = receive::findVLCFolder(fs::path());
  ASSERT_TRUE(system) << system.error().text;
  auto standin = receive::findVLCFolder(standinRuntime());
  ASSERT_TRUE(standin) << standin.error().text;
  ASSERT_EQ(*standin, standinRuntime() / "vlc");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoder);
    const std::string id = std::string("fiel_") + c.encoder;
    ASSERT_NO_FATAL_FAILURE(publish(id, c.encoder));
    const transport::IPv4 address = ip();
    Heard real, copy;
    {
      std::jthread a([&] { real = listen(native_, address, id, *system, "libVLC"); });
      std::jthread b([&] { copy = listen(native_, address, id, *standin, "stand-in"); });
    }
    publisher_.reset();
    for (const Heard* h : {&real, &copy}) {
      SCOPED_TRACE(h->library);
      ASSERT_TRUE(h->error.empty()) << h->error;
      ASSERT_TRUE(h->firstAudio) << "no audio";
      const auto steady = tone::window(h->samples, 1.0, 5.0);
      ASSERT_GE(steady.size(), 4u * tone::kSampleRate) << h->samples.size() << " samples";
      EXPECT_NEAR(tone::medianFrequency(steady), kHz, 1.0);
      EXPECT_NEAR(tone::medianOverHalfSeconds(steady, [](auto s) { return tone::rmsDbfs(s); }),
                  tone::sineRmsDbfs(kPeakDbfs), 1.0);
      EXPECT_EQ(h->usualSize(), c.blockSamples);
      // Nothing yet when play returns (libVLC's input thread may already
      // have begun by the first look), opening, then playing until the
      // stop; stopped after it.
      std::vector<int> states = h->states;
      if (!states.empty() && states.front() == 0) states.erase(states.begin());
      EXPECT_EQ(states, (std::vector<int>{1, 3, 5})) << ::testing::PrintToString(h->states);
      std::printf("[ measured ] %s %s: first audio %lld ms after play, %.2f blocks/s, %zu-sample blocks (%d of %zu), "
                  "%.2f s caught up at the start, %.2f s of silence first, %.3f Hz, %.2f dBFS\n",
                  c.encoder, h->library.c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*h->firstAudio).count()),
                  h->blocksPerSecond(), h->usualSize(), h->sizes.at(h->usualSize()), h->at.size(), h->burstSeconds(), h->leadingSilence(),
                  tone::medianFrequency(steady),
                  tone::medianOverHalfSeconds(steady, [](auto s) { return tone::rmsDbfs(s); }));
    }
    if (HasFatalFailure()) return;
    // The same pattern: blocks of the same size at the same rate (the
    // stream's frame rate: 46.875/s for AAC, 50/s for Opus), the first at
    // about the same time.
    const double frameRate = 48000.0 / static_cast<double>(c.blockSamples);
    EXPECT_NEAR(real.blocksPerSecond(), frameRate, 0.05 * frameRate);
    EXPECT_NEAR(copy.blocksPerSecond(), real.blocksPerSecond(), 0.05 * real.blocksPerSecond());
    EXPECT_EQ(copy.usualSize(), real.usualSize());
    EXPECT_LT(std::chrono::abs(*copy.firstAudio - *real.firstAudio), kFirstAudioBound);
    EXPECT_NEAR(tone::medianOverHalfSeconds(tone::window(copy.samples, 1.0, 5.0), [](auto s) { return tone::rmsDbfs(s); }),
                tone::medianOverHalfSeconds(tone::window(real.samples, 1.0, 5.0), [](auto s) { return tone::rmsDbfs(s); }),
                0.2);
  }
}

// A whole receive attempt on the stand-in, as on libVLC: connected once the
// output is open, the tone on the output, the session log's phases, and a
// stop that is no failure.
TEST_F(LibVLCStandinTest, ReceiveAttemptPlaysTheTone) {
  ASSERT_NO_FATAL_FAILURE(publish("sessao_substituta", "aac"));
  audio::WaveOutDriver& waveOut = *waveOut_;
  receive::ReceiveParts parts{native_, *server_, waveOut, sessions_, dir_, standinRuntime()};
  auto live = std::make_shared<receive::RunLive>();
  std::atomic<bool> ready{false};
  receive::ReceiveHooks hooks;
  hooks.ready = [&] { ready.store(true); };
  std::optional<base::Status> result;
  std::jthread attempt([&] {
    result = receive::runVLCReceiver(parts, "sessao_substituta", core::Latency::orDefault(300), audio::kWaveMapper,
                                     live, hooks);
  });
  const bool connected = fixture::waitUntil([&] { return ready.load() || result.has_value(); }, 30s);
  std::optional<std::vector<std::int16_t>> heard;
  if (connected && ready.load()) {
    auto r = pulse::recordMonitor(pulse::kDefaultSink, 3.5);
    if (r) heard = std::move(*r);
  }
  live->store(false);
  attempt.join();
  const std::string log = fixture::readFile(dir_ / "divadir.log");
  ASSERT_TRUE(ready.load()) << (result && !*result ? result->error().text : "") << "\n" << log;
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().text;
  ASSERT_TRUE(heard);
  const auto mid = tone::window(*heard, 0.5, 3.0);
  EXPECT_NEAR(tone::medianFrequency(mid), kHz, 1.0);
  EXPECT_NEAR(tone::medianOverHalfSeconds(mid, [](auto s) { return tone::rmsDbfs(s); }), tone::sineRmsDbfs(kPeakDbfs),
              1.0);
  for (const char* phase : {"reprodutor preparado em", "primeiros dados nativos em", "primeiro áudio decodificado em",
                            "saída de áudio pronta em"}) {
    EXPECT_NE(log.find(phase), std::string::npos) << phase << "\n" << log;
  }
  EXPECT_EQ(sessions_.active(), 0);
}

}  // namespace
