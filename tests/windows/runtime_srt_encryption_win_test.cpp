// The runtime folder's libsrt encrypts, in srt.dll and inside ffmpeg.exe: a
// station whose audio server demands a passphrase must be able to connect.
// The other end is Linux's own libsrt (srt-live-transmit on the host, a
// build we did not make), listening with a passphrase; the host's FFmpeg
// makes the AAC tone and decodes what arrived.
//
// ffmpeg.exe cannot publish a tone here: its only input is DirectShow
// capture, which Wine does not offer it (see send_e2e_win_test.cpp). So
// ffmpeg.exe meets the passphrase as an SRT reader instead; the same libsrt
// carries the tone through srt.dll.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/dynamic_library.h"
#include "support/console_child.h"
#include "support/host_process.h"
#include "support/test_folder.h"
#include "support/tone.h"
#include "transport/native_libraries.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ConsoleChild;
using testsupport::HostProcess;
using testsupport::programFolder;

constexpr const char* kAddress = "127.0.0.171";
constexpr unsigned char kAddressBytes[4] = {127, 0, 0, 171};
constexpr const char* kPassphrase = "estudio-central-2026";
constexpr double kToneHz = 1000.0;
constexpr double kTonePeakDbfs = -12.0;

// libsrt's numbers that the program itself does not use (srt.h).
constexpr int kSrtoSndData = 19;     // SRTO_SNDDATA, packets not yet acknowledged
constexpr int kSrtoPassphrase = 26;  // SRTO_PASSPHRASE, bytes
constexpr int kSrtoPbKeyLen = 27;    // SRTO_PBKEYLEN, 16, 24 or 32
constexpr int kSrtoKmState = 28;     // SRTO_KMSTATE
constexpr int kSrtKmSecured = 2;     // SRT_KM_S_SECURED
constexpr int kSrtRejBadSecret = 10;  // SRT_REJ_BADSECRET
constexpr int kSrtRejUnsecure = 11;   // SRT_REJ_UNSECURE

using SrtGetLastErrorStrFn = const char*();
using SrtGetRejectReasonFn = int(transport::SrtSocket socket);

// srt.dll of the runtime folder, bound as the program binds it.
struct SrtDll {
  platform::DynamicLibrary lib;
  transport::SrtStartupFn* startup = nullptr;
  transport::SrtCleanupFn* cleanup = nullptr;
  transport::SrtCreateSocketFn* createSocket = nullptr;
  transport::SrtSetSockOptFn* setOpt = nullptr;
  transport::SrtGetSockOptFn* getOpt = nullptr;
  transport::SrtConnectFn* connect = nullptr;
  transport::SrtSendMsgFn* send = nullptr;
  transport::SrtCloseFn* closeSocket = nullptr;
  SrtGetLastErrorStrFn* lastError = nullptr;
  SrtGetRejectReasonFn* rejectReason = nullptr;
};

// A caller socket's connection attempt: the socket when it connected, else
// libsrt's reason.
struct Attempt {
  transport::SrtSocket socket = transport::kSrtInvalidSocket;
  int rejectReason = 0;
  std::string error;
};

class RuntimeSrtEncryptionWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HostProcess::available()) GTEST_SKIP() << "needs the Linux host under Wine (srt-live-transmit, FFmpeg)";
    for (const char* f : {"srt.dll", "ffmpeg.exe"}) {
      if (!fs::exists(programFolder() / f))
        GTEST_SKIP() << f << " is not beside the runner (no runtime folder in this build: DIVADIR_RUNTIME_DIR)";
    }
    auto lib = platform::DynamicLibrary::open(base::narrow((programFolder() / L"srt.dll").wstring()));
    ASSERT_TRUE(lib) << lib.error().text;
    srt_.lib = std::move(*lib);
    const platform::Export table[] = {
        {"srt_startup", srt_.startup},         {"srt_cleanup", srt_.cleanup},
        {"srt_create_socket", srt_.createSocket}, {"srt_setsockopt", srt_.setOpt},
        {"srt_getsockopt", srt_.getOpt},       {"srt_connect", srt_.connect},
        {"srt_sendmsg", srt_.send},            {"srt_close", srt_.closeSocket},
        {"srt_getlasterror_str", srt_.lastError}, {"srt_getrejectreason", srt_.rejectReason},
    };
    auto bound = srt_.lib.bind(table);
    ASSERT_TRUE(bound) << bound.error().name << ": " << bound.error().error.text;
    ASSERT_EQ(srt_.startup(), 0);
    started_ = true;
  }

  void TearDown() override {
    if (socket_ != transport::kSrtInvalidSocket) srt_.closeSocket(socket_);
    if (started_) srt_.cleanup();
    listener_.reset();
  }

  // srt-live-transmit on the host, listening on `port` and recording what
  // it receives; with a passphrase unless `passphrase` is empty.
  void listen(int port, const std::string& passphrase, int keyLength) {
    std::string url = "srt://" + std::string(kAddress) + ":" + std::to_string(port) + "?mode=listener&transtype=live";
    if (!passphrase.empty()) url += "&passphrase=" + passphrase + "&pbkeylen=" + std::to_string(keyLength);
    auto l = HostProcess::start({"srt-live-transmit", url, "file://con"}, "srt listener");
    ASSERT_TRUE(l) << l.error().text;
    listener_ = std::move(*l);
    ASSERT_TRUE(listener_->waitForError("Media path", 30s)) << listener_->errors();
  }

  // Connects to the host's listener through srt.dll, trying again while the
  // listener is not there yet; a refusal for the passphrase ends it.
  Attempt connect(int port, const std::string& passphrase, int keyLength) {
    Attempt a;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const transport::SrtSocket s = srt_.createSocket();
      EXPECT_NE(s, transport::kSrtInvalidSocket) << srt_.lastError();
      const std::int32_t live = transport::kSrttLive;
      EXPECT_EQ(srt_.setOpt(s, 0, transport::kSrtoTransType, &live, sizeof live), 0) << srt_.lastError();
      if (!passphrase.empty()) {
        // The refusal a libsrt without encryption answers with.
        EXPECT_EQ(srt_.setOpt(s, 0, kSrtoPassphrase, passphrase.data(), static_cast<int>(passphrase.size())), 0)
            << srt_.lastError();
        const std::int32_t length = keyLength;
        EXPECT_EQ(srt_.setOpt(s, 0, kSrtoPbKeyLen, &length, sizeof length), 0) << srt_.lastError();
      }
      unsigned char address[16] = {};
      address[0] = 2;  // AF_INET
      address[2] = static_cast<unsigned char>(port >> 8);
      address[3] = static_cast<unsigned char>(port & 0xff);
      std::memcpy(address + 4, kAddressBytes, sizeof kAddressBytes);
      if (srt_.connect(s, address, sizeof address) == 0) {
        a.socket = s;
        return a;
      }
      a.error = srt_.lastError();
      a.rejectReason = srt_.rejectReason(s);
      srt_.closeSocket(s);
      if (a.rejectReason == kSrtRejBadSecret || a.rejectReason == kSrtRejUnsecure ||
          std::chrono::steady_clock::now() > deadline)
        return a;
      std::this_thread::sleep_for(200ms);
    }
  }

  // The tone as AAC in MPEG-TS, made by the host's FFmpeg.
  static std::string hostTone(double seconds) {
    char source[128];
    std::snprintf(source, sizeof source, "aevalsrc=%.6f*sin(2*PI*%.0f*t):s=48000:d=%.1f",
                  std::pow(10.0, kTonePeakDbfs / 20.0), kToneHz, seconds);
    auto r = testsupport::runOnHost({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source, "-c:a", "aac",
                                     "-b:a", "128k", "-f", "mpegts", "pipe:1"},
                                    "ffmpeg tone");
    EXPECT_TRUE(r) << r.error().text;
    if (!r) return {};
    EXPECT_EQ(r->code, 0) << r->errors;
    return r->output;
  }

  std::string recording() const { return listener_->hostFolder() + "/out.txt"; }

  SrtDll srt_;
  bool started_ = false;
  transport::SrtSocket socket_ = transport::kSrtInvalidSocket;
  std::unique_ptr<HostProcess> listener_;
};

// srt.dll publishes the tone to a listener that demands the passphrase, with
// each key length: the link is secured, every byte arrives as sent (so the
// host's libsrt decrypted what ours encrypted), and the host's decoders
// hear the tone at its pitch and level.
TEST_F(RuntimeSrtEncryptionWinTest, SrtDllCarriesTheToneToAListenerThatDemandsAPassphrase) {
  const std::string ts = hostTone(4.0);
  ASSERT_GT(ts.size(), 188u * 100);
  int port = 9200;
  for (const int keyLength : {16, 24, 32}) {
    SCOPED_TRACE("pbkeylen " + std::to_string(keyLength));
    ++port;
    listen(port, kPassphrase, keyLength);
    ASSERT_FALSE(HasFatalFailure());
    Attempt a = connect(port, kPassphrase, keyLength);
    ASSERT_NE(a.socket, transport::kSrtInvalidSocket) << a.error << " (reason " << a.rejectReason << ")\n"
                                                       << listener_->errors();
    socket_ = a.socket;
    std::int32_t state = -1, length = -1;
    int size = sizeof state;
    ASSERT_EQ(srt_.getOpt(socket_, 0, kSrtoKmState, &state, &size), 0) << srt_.lastError();
    EXPECT_EQ(state, kSrtKmSecured);
    size = sizeof length;
    ASSERT_EQ(srt_.getOpt(socket_, 0, kSrtoPbKeyLen, &length, &size), 0) << srt_.lastError();
    EXPECT_EQ(length, keyLength);

    // Paced a little, as a live sender is; the listener's recording grows
    // as the packets are delivered.
    for (std::size_t at = 0; at < ts.size(); at += transport::kSrtLivePayloadSize) {
      const int n = static_cast<int>(std::min<std::size_t>(transport::kSrtLivePayloadSize, ts.size() - at));
      ASSERT_EQ(srt_.send(socket_, ts.data() + at, n, -1, 1), n) << srt_.lastError();
      std::this_thread::sleep_for(2ms);
    }
    // srt-live-transmit holds the last 4 KiB of its recording in its output
    // buffer until it ends; the rest shows as it arrives. Then every packet
    // acknowledged (libsrt's send buffer empty), and the listener's latency
    // window to hand them on, before the close.
    const fs::path recorded = testsupport::fromHostPath(recording());
    EXPECT_TRUE(fixture::waitUntil([&] { return fixture::readFile(recorded).size() + 4096 >= ts.size(); }, 60s))
        << fixture::readFile(recorded).size() << " of " << ts.size() << " bytes\n"
        << listener_->errors();
    EXPECT_TRUE(fixture::waitUntil(
        [&] {
          std::int32_t unacknowledged = -1;
          int n = sizeof unacknowledged;
          return srt_.getOpt(socket_, 0, kSrtoSndData, &unacknowledged, &n) == 0 && unacknowledged == 0;
        },
        30s));
    std::this_thread::sleep_for(1s);
    srt_.closeSocket(socket_);
    socket_ = transport::kSrtInvalidSocket;
    listener_->stop();
    EXPECT_TRUE(fixture::readFile(recorded) == ts) << "the recording differs from what was sent ("
                                                   << fixture::readFile(recorded).size() << " of " << ts.size()
                                                   << " bytes)";

    auto probe = testsupport::runOnHost({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate",
                                         "-of", "default=noprint_wrappers=1", recording()},
                                        "ffprobe");
    ASSERT_TRUE(probe) << probe.error().text;
    EXPECT_NE(probe->output.find("codec_name=aac"), std::string::npos) << probe->output << probe->errors;
    EXPECT_NE(probe->output.find("sample_rate=48000"), std::string::npos) << probe->output;
    auto decoded = testsupport::runOnHost({"ffmpeg", "-nostdin", "-v", "error", "-i", recording(), "-f", "s16le",
                                           "-ac", "1", "-ar", "48000", "pipe:1"},
                                          "ffmpeg");
    ASSERT_TRUE(decoded) << decoded.error().text;
    ASSERT_EQ(decoded->code, 0) << decoded->errors;
    const auto samples = tone::samplesFromPCM(std::span(
        reinterpret_cast<const std::uint8_t*>(decoded->output.data()), decoded->output.size()));
    ASSERT_GE(samples.size(), static_cast<std::size_t>(tone::kSampleRate) * 3);
    const auto mid = tone::window(samples, 0.5, 3.0);
    const double hz = tone::medianFrequency(mid);
    const double peak = tone::peakDbfs(mid);
    EXPECT_NEAR(hz, kToneHz, 1.0);
    EXPECT_NEAR(peak, kTonePeakDbfs, 1.0);
    std::printf("[ measured ] pbkeylen %d: %zu bytes as sent, %.1f Hz, peak %.2f dBFS\n", keyLength, ts.size(), hz,
                peak);
    listener_.reset();
  }
}

// What does not match is refused at the handshake, and nothing reaches the
// listener: a wrong passphrase, none at all where one is demanded, and one
// offered where the listener has none (libsrt enforces encryption on both
// sides by default).
TEST_F(RuntimeSrtEncryptionWinTest, SrtDllIsRefusedWhenThePassphrasesDoNotMatch) {
  struct Case {
    const char* name;
    std::string listenerPassphrase;
    std::string callerPassphrase;
    int rejectReason;
  };
  const Case cases[] = {
      {"wrong passphrase", kPassphrase, "outra-senha-qualquer", kSrtRejBadSecret},
      {"none given", kPassphrase, "", kSrtRejUnsecure},
      {"none demanded", "", kPassphrase, kSrtRejUnsecure},
  };
  int port = 9210;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++port;
    listen(port, c.listenerPassphrase, 16);
    ASSERT_FALSE(HasFatalFailure());
    Attempt a = connect(port, c.callerPassphrase, 16);
    if (a.socket != transport::kSrtInvalidSocket) {
      srt_.closeSocket(a.socket);
      ADD_FAILURE() << "connected";
    }
    EXPECT_EQ(a.rejectReason, c.rejectReason) << a.error << "\n" << listener_->errors();
    listener_->stop();
    EXPECT_EQ(fixture::readFile(testsupport::fromHostPath(recording())), "");
    listener_.reset();
  }
}

// ffmpeg.exe's libsrt takes the passphrase and gets through the handshake:
// with the right one it goes on to read the stream (and, having no demuxer
// to read it with, says the data is not a format it knows); with a wrong one
// libsrt reports the passphrase refused and the input does not open.
TEST_F(RuntimeSrtEncryptionWinTest, BuiltFFmpegReadsFromAListenerThatDemandsAPassphrase) {
  struct Case {
    const char* name;
    std::string passphrase;
    int keyLength;
    bool connects;
  };
  const Case cases[] = {
      {"AES-128", kPassphrase, 16, true},
      {"AES-256", kPassphrase, 32, true},
      {"wrong passphrase", "outra-senha-qualquer", 16, false},
  };
  constexpr const char* kRead = "Invalid data found when processing input";
  constexpr const char* kRefused = "Incorrect passphrase";
  char source[96];
  std::snprintf(source, sizeof source, "aevalsrc=%.6f*sin(2*PI*%.0f*t):s=48000",
                std::pow(10.0, kTonePeakDbfs / 20.0), kToneHz);
  int port = 9220;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++port;
    const std::string at = std::string(kAddress) + ":" + std::to_string(port);
    // The host's FFmpeg as the server: a live AAC tone to whoever connects
    // with the passphrase.
    auto server = HostProcess::start({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", source, "-c:a",
                                      "aac", "-f", "mpegts",
                                      "srt://" + at + "?mode=listener&transtype=live&passphrase=" +
                                          std::string(kPassphrase) + "&pbkeylen=" + std::to_string(c.keyLength)},
                                     "ffmpeg server", 180s);
    ASSERT_TRUE(server) << server.error().text;
    // Until the server listens, the attempt fails without either answer
    // (libsrt's connection time-out); then it is read or refused. The probe
    // stops at 2 KiB: FFmpeg would otherwise read 1 MiB looking for a format.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    do {
      auto r = ConsoleChild::start({.program = programFolder() / L"ffmpeg.exe",
                                    .args = {"-hide_banner", "-nostdin", "-formatprobesize", "2048", "-i",
                                             "srt://" + at + "?mode=caller&transtype=live&passphrase=" + c.passphrase +
                                                 "&pbkeylen=" + std::to_string(c.keyLength)},
                                    .workDir = {},
                                    .env = {}});
      ASSERT_TRUE(r) << r.error().text;
      ASSERT_TRUE((*r)->waitForExit(60s)) << (*r)->errors();
      said = (*r)->errors() + (*r)->output();
    } while (said.find(kRead) == std::string::npos && said.find(kRefused) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(said.find("encryption not enabled"), std::string::npos) << said;
    if (c.connects) {
      EXPECT_NE(said.find(kRead), std::string::npos) << said;
      EXPECT_EQ(said.find(kRefused), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find(kRefused), std::string::npos) << said;
      EXPECT_EQ(said.find(kRead), std::string::npos) << said;
      EXPECT_NE((*server)->errors().find("BADSECRET"), std::string::npos) << (*server)->errors();
    }
    for (const auto* text : {kRead, kRefused}) {
      if (said.find(text) != std::string::npos) std::printf("[ ffmpeg   ] %s: %s\n", c.name, text);
    }
    (*server).reset();
  }
}

}  // namespace
