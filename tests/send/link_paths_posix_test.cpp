// Paths of the native links that the other tests pass by: the values the
// links set on their SRT sockets (read on their way into libsrt), capture
// blocks of other sizes than 20 ms reaching the Opus session, and a network
// that stops taking the sender's data. Real libopus, libsrt (behind a
// recording layer, tests/send/srt_recorder), relay, PulseAudio and FFmpeg
// as the reader. Loopback addresses 127.0.0.93 to .95.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/input_names.h"
#include "audio/level_meter.h"
#include "audio/wave_in.h"
#include "core/link_events.h"
#include "receive/network_input.h"
#include "send/send_control.h"
#include "support/link_state_print.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"
#include "support/tone.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kToneHz = 1000.0;
constexpr double kTonePeakDbfs = -12.0;

// The recording layer's records, through a handle of the test's own.
struct SrtRecorder {
  void* handle = nullptr;
  int (*count)() = nullptr;
  int (*get)(int, int*, int*, char*, int*) = nullptr;

  bool open() {
    handle = ::dlopen(DIVADIR_SRT_RECORDER, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    count = reinterpret_cast<decltype(count)>(::dlsym(handle, "srtrec_count"));
    get = reinterpret_cast<decltype(get)>(::dlsym(handle, "srtrec_get"));
    return count && get;
  }
  ~SrtRecorder() {
    if (handle) ::dlclose(handle);
  }

  // Every option set so far, as (option, value): 32-bit values as their
  // decimal number, the stream ID as its text.
  std::vector<std::pair<int, std::string>> options() const {
    std::vector<std::pair<int, std::string>> out;
    for (int i = 0; i < count(); ++i) {
      int socket = 0, option = 0, length = 256;
      char value[256];
      get(i, &socket, &option, value, &length);
      if (option == transport::kSrtoStreamID) {
        out.emplace_back(option, std::string(value, static_cast<std::size_t>(length)));
      } else {
        std::int32_t v = 0;
        EXPECT_EQ(length, 4) << "option " << option;
        std::memcpy(&v, value, sizeof v);
        out.emplace_back(option, std::to_string(v));
      }
    }
    return out;
  }
};

// The platform's capture driver with the blocks cut to another size: the
// real device's audio, in order and complete, handed on `block` bytes per
// buffer (a block larger than a buffer is reported as such, as a faulty
// driver would).
class ReblockingDriver final : public audio::WaveInDriver {
 public:
  ReblockingDriver(std::unique_ptr<audio::WaveInDriver> real, std::uint32_t block)
      : real_(std::move(real)), block_(block) {}
  std::vector<std::optional<std::string>> devices() override { return real_->devices(); }
  std::expected<std::unique_ptr<audio::WaveIn>, audio::MMResult> open(std::uint32_t device) override {
    auto opened = real_->open(device);
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<Device>(std::move(*opened), block_);
  }

 private:
  class Device final : public audio::WaveIn {
   public:
    Device(std::unique_ptr<audio::WaveIn> real, std::uint32_t block) : real_(std::move(real)), block_(block) {}
    audio::MMResult prepare(int b) override { return valid(b) ? audio::kMMNoError : audio::kMMInvalidParam; }
    audio::MMResult add(int b) override {
      if (!valid(b)) return audio::kMMInvalidParam;
      ours_[b] = Buffer{};
      ours_[b].queued = true;
      return audio::kMMNoError;
    }
    audio::MMResult start() override {
      for (int i = 0; i < audio::kWaveInBufferCount; ++i) {
        if (auto r = real_->prepare(i); r != audio::kMMNoError) return r;
        if (auto r = real_->add(i); r != audio::kMMNoError) return r;
      }
      return real_->start();
    }
    audio::MMResult reset() override {
      for (auto& b : ours_) {
        if (b.queued) b.done = true;
      }
      return real_->reset();
    }
    audio::MMResult unprepare(int b) override { return valid(b) ? audio::kMMNoError : audio::kMMInvalidParam; }
    audio::MMResult close() override {
      real_->reset();
      for (int i = 0; i < audio::kWaveInBufferCount; ++i) real_->unprepare(i);
      return real_->close();
    }
    bool done(int b) const override {
      if (!valid(b)) return false;
      Buffer& ours = ours_[b];
      if (ours.done) return true;
      pull();
      const std::size_t take = std::min<std::size_t>(block_, audio::kWaveInBufferBytes);
      if (!ours.queued || fifo_.size() < take) return false;
      std::copy_n(fifo_.begin(), take, ours.bytes.begin());
      fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(take));
      ours.recorded = block_;
      ours.done = true;
      ours.queued = false;
      return true;
    }
    std::uint32_t bytesRecorded(int b) const override { return valid(b) ? ours_[b].recorded : 0; }
    std::span<const std::uint8_t> data(int b) const override {
      if (!valid(b)) return {};
      return ours_[b].bytes;
    }

   private:
    struct Buffer {
      std::array<std::uint8_t, audio::kWaveInBufferBytes> bytes{};
      std::uint32_t recorded = 0;
      bool queued = false;
      bool done = false;
    };
    static bool valid(int b) { return b >= 0 && b < audio::kWaveInBufferCount; }
    // Takes every buffer the real device has filled, in its order.
    void pull() const {
      while (real_->done(next_)) {
        const auto d = real_->data(next_);
        fifo_.insert(fifo_.end(), d.begin(), d.begin() + real_->bytesRecorded(next_));
        real_->add(next_);
        next_ = (next_ + 1) % audio::kWaveInBufferCount;
      }
    }

    std::unique_ptr<audio::WaveIn> real_;
    const std::uint32_t block_;
    mutable std::array<Buffer, audio::kWaveInBufferCount> ours_{};
    mutable std::deque<std::uint8_t> fifo_;
    mutable int next_ = 0;
  };

  std::unique_ptr<audio::WaveInDriver> real_;
  const std::uint32_t block_;
};

class LinkPathsTest : public fixture::FolderTest<pulse::PulseTest> {
 protected:
  void TearDown() override {
    control_.reset();
    relay_.reset();
    tone_.reset();
    FolderTest::TearDown();
  }

  void startRelay(const std::string& address) {
    auto r = fixture::RelayProcess::start({.address = address});
    ASSERT_TRUE(r) << r.error().text;
    relay_ = std::move(*r);
  }

  // A sink of the test's own with the tone in it; its monitor's entry in
  // the native input list.
  std::string playTone(const std::string& sink) {
    return pulse::playIntoOwnSink(sink, tone::sineSamples(kToneHz, kTonePeakDbfs, tone::kSampleRate), tone_);
  }


  void makeControl(const std::string& address, audio::WaveInDriver& waveIn, transport::NativeAudio& native) {
    transport::AudioServerSettings settings = transport::AudioServerSettings::fromBuild();
    settings.host = address;
    server_ = std::make_unique<transport::AudioServer>(settings);
    control_ = std::make_unique<send::SendControl>(native, *server_, waveIn, meters_, events_, dir_);
  }

  bool startOpus(const std::string& input, const std::string& id, std::int64_t latencyMS = 300) {
    return control_->start(send::SendRequest{input, *core::StreamId::from(id), core::Codec::opus,
                                             *core::Bitrate::fromKbps(96), *core::Latency::fromMS(latencyMS)});
  }

  std::string log() const { return fixture::readFile(dir_ / "divadir.log"); }

  // `seconds` of the link `id`, decoded by FFmpeg from the relay.
  std::vector<int16_t> readWithFFmpeg(const std::string& address, const std::string& id, double seconds) {
    const fs::path out = dir_ / "reader.raw";
    std::error_code ec;
    fs::remove(out, ec);
    auto p = fixture::ChildProcess::start(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
         "srt://" + address + ":8890?streamid=read:" + id + "&mode=caller&transtype=live", "-t",
         std::to_string(seconds), "-f", "s16le", "-ac", "1", "-ar", "48000", "-y", out.string()},
        {.name = "ffmpeg reader"});
    EXPECT_TRUE(p) << p.error().text;
    if (!p) return {};
    const auto st = (*p)->waitForExit(std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + 45s);
    EXPECT_TRUE(st && st->cleanExit()) << (*p)->output();
    auto samples = tone::readRawPCM(out);
    return samples ? *samples : std::vector<int16_t>{};
  }

  std::unique_ptr<fixture::RelayProcess> relay_;
  std::unique_ptr<pulse::ToneSink> tone_;
  std::unique_ptr<transport::AudioServer> server_;
  audio::Meters meters_;
  core::NoLinkEvents events_;
  std::unique_ptr<send::SendControl> control_;  // last: goes first
};

// The values, in the order they are set, before the connection: the send
// link's (with its own time-outs and the sender flag) and a receive link's.
TEST_F(LinkPathsTest, SocketOptionValuesOfBothLinks) {
  SrtRecorder recorder;
  ASSERT_TRUE(recorder.open()) << ::dlerror();
  transport::NativeAudio native(transport::NativeLibraryFiles{{"libopus.so.0"}, {DIVADIR_SRT_RECORDER}});
  startRelay("127.0.0.93");
  const std::string input = playTone("sonvale_opcoes");
  ASSERT_FALSE(input.empty());
  auto waveIn = audio::systemWaveIn();
  makeControl("127.0.0.93", *waveIn, native);

  const int before = recorder.count();
  ASSERT_TRUE(startOpus(input, "opcoes", 250));
  ASSERT_TRUE(fixture::waitUntil([&] { return control_->state.load() == core::LinkState::connected; }, 30s)) << log();
  control_->stopSend();
  ASSERT_TRUE(control_->waitNativeSendEnded(base::deadlineIn(30s)));
  auto all = recorder.options();
  const std::vector<std::pair<int, std::string>> sendWanted = {
      {50, "0"}, {21, "1"}, {23, "250"}, {36, "1500"}, {13, "500"}, {49, "1316"}, {46, "publish:opcoes"}};
  EXPECT_EQ(std::vector(all.begin() + before, all.begin() + before + static_cast<std::ptrdiff_t>(sendWanted.size())),
            sendWanted);

  const int receiveFrom = recorder.count();
  base::CancelSource token;
  auto in = receive::openNetworkAudioInput(native, token.token(), transport::IPv4{127, 0, 0, 93},
                                           transport::kAudioServerPort, "leitura", *core::Latency::fromMS(1000));
  ASSERT_TRUE(in) << in.error().text;
  (*in)->close();
  all = recorder.options();
  const std::vector<std::pair<int, std::string>> receiveWanted = {
      {50, "0"}, {23, "1000"}, {36, "1500"}, {14, "200"}, {49, "1316"}, {46, "read:leitura"}};
  EXPECT_EQ(std::vector(all.begin() + receiveFrom, all.end()), receiveWanted);
  control_.reset();
  native.close(transport::NativeLinks{});
}

// Capture that comes in 1000-byte blocks (a driver with buffers of its own
// size) is assembled into whole 20 ms frames: the reader hears the tone
// whole, at its frequency and level. A block that claims more than a
// buffer holds is a fault of the driver: the attempt ends with "captura
// inválida" and retries.
TEST_F(LinkPathsTest, CaptureBlocksOfOtherSizesReachTheSession) {
  startRelay("127.0.0.94");
  const std::string input = playTone("sonvale_blocos");
  ASSERT_FALSE(input.empty());
  transport::NativeAudio native(transport::nativeLibraryFiles({}));
  {
    ReblockingDriver small(audio::systemWaveIn(), 1000);
    makeControl("127.0.0.94", small, native);
    ASSERT_TRUE(startOpus(input, "blocos"));
    ASSERT_TRUE(fixture::waitUntil([&] { return control_->state.load() == core::LinkState::connected; }, 30s)) << log();
    const auto samples = readWithFFmpeg("127.0.0.94", "blocos", 3.0);
    const auto mid = tone::window(samples, 0.5, 2.5);
    ASSERT_GE(mid.size(), static_cast<std::size_t>(1.5 * tone::kSampleRate)) << samples.size();
    EXPECT_NEAR(tone::medianFrequency(mid), kToneHz, 1.0);
    EXPECT_NEAR(tone::rmsDbfs(mid), tone::sineRmsDbfs(kTonePeakDbfs), 1.0);
    EXPECT_EQ(control_->state.load(), core::LinkState::connected) << log();
    control_->stopSend();
    ASSERT_TRUE(control_->waitNativeSendEnded(base::deadlineIn(30s)));
    control_.reset();
  }
  {
    ReblockingDriver large(audio::systemWaveIn(), 1921);
    makeControl("127.0.0.94", large, native);
    ASSERT_TRUE(startOpus(input, "blocos"));
    ASSERT_TRUE(fixture::waitUntil([&] { return log().find("Envio Opus nativo: captura inválida\n") != std::string::npos; },
                                   30s))
        << log();
    control_->stopSend();
    ASSERT_TRUE(control_->waitNativeSendEnded(base::deadlineIn(30s)));
    control_.reset();
  }
  native.close(transport::NativeLinks{});
}

// The network stops taking the sender's data (the relay frozen while the
// link sends): the attempt ends with "falha no envio de áudio", which the
// log shows first; connect failures only come with the retries after it.
TEST_F(LinkPathsTest, ANetworkStallIsASendFailure) {
  startRelay("127.0.0.95");
  const std::string input = playTone("sonvale_parada");
  ASSERT_FALSE(input.empty());
  transport::NativeAudio native(transport::nativeLibraryFiles({}));
  auto waveIn = audio::systemWaveIn();
  makeControl("127.0.0.95", *waveIn, native);
  ASSERT_TRUE(startOpus(input, "parada"));
  ASSERT_TRUE(fixture::waitUntil([&] { return control_->state.load() == core::LinkState::connected; }, 30s)) << log();
  ASSERT_TRUE(fixture::waitUntil([&] { return control_->sentBytes.load() > 10000; }, 30s));

  ASSERT_TRUE(relay_->pause());
  ASSERT_TRUE(fixture::waitUntil([&] { return log().find("Envio Opus nativo: ") != std::string::npos; }, 60s))
      << log();
  const std::string text = log();
  const auto first = text.find("Envio Opus nativo: ");
  EXPECT_EQ(text.substr(first, text.find('\n', first) - first), "Envio Opus nativo: falha no envio de áudio")
      << text;
  ASSERT_TRUE(relay_->resume());
  control_->stopSend();
  ASSERT_TRUE(control_->waitNativeSendEnded(base::deadlineIn(30s)));
  control_.reset();
  native.close(transport::NativeLinks{});
}

}  // namespace
