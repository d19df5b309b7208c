// Encrypted links end to end: divadir-cli with a passphrase (from a file,
// --passphrase-file) against peers we did not write — srt-live-transmit as
// the listener of our Opus sender, FFmpeg publishing to the relay for our
// receiver — and against the relay of tools/audio-server demanding a
// passphrase. The audio is decoded by FFmpeg or recorded from a null sink of
// the private PulseAudio daemon and measured; the refusals are read from the
// link's state line and the session log, which must never hold the secret.
//
// Each test has its own loopback address (127.0.0.140 to .149).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/link_values.h"
#include "support/cli_fixture.h"
#include "support/cli_lines.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"
#include "support/tone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::ChildProcess;

constexpr double kToneHz = 1000.0;
constexpr double kTonePeakDbfs = -12.0;
constexpr const char* kSecret = "senha-secreta-do-estudio-7";
constexpr const char* kOtherSecret = "outra-senha-qualquer-9";

class EncryptedLinkTest : public fixture::CliTest {
 protected:
  // An FFmpeg reader that wrote `out` (raw PCM, 4 s) ended cleanly, and
  // seconds 1 to 3 of what it decoded are the tone, at its frequency and level.
  void expectReaderHeardTheTone(ChildProcess* reader, const fs::path& out, const std::string& what) {
    const auto st = reader->waitForExit(60s);
    ASSERT_TRUE(st && st->cleanExit()) << (st ? st->describe() : "still running") << "\n" << reader->output();
    auto samples = tone::readRawPCM(out);
    ASSERT_TRUE(samples);
    const auto mid = tone::window(*samples, 1.0, 3.0);
    ASSERT_GE(mid.size(), static_cast<std::size_t>(1.5 * tone::kSampleRate)) << samples->size();
    EXPECT_NEAR(tone::medianFrequency(mid), kToneHz, 1.0);
    EXPECT_NEAR(tone::rmsDbfs(mid), tone::sineRmsDbfs(kTonePeakDbfs), 1.0);
    std::printf("[ measured ] %s: %.3f Hz at %.2f dBFS RMS\n", what.c_str(), tone::medianFrequency(mid),
                tone::rmsDbfs(mid));
  }

  void TearDown() override {
    peers_.clear();
    for (auto m : sinkModules_) (void)pulse::unloadModule(m);
    CliTest::TearDown();
  }

  // A passphrase file of the test's own.
  fs::path secretFile(const std::string& name, const std::string& text) {
    const fs::path file = dir_ / name;
    std::ofstream(file, std::ios::binary) << text << "\n";
    return file;
  }

  std::string playToneInto(const std::string& sink) {
    return pulse::playIntoOwnSink(sink, tone::sineSamples(kToneHz, kTonePeakDbfs, tone::kSampleRate), tone_);
  }

  void startEncryptedRelay(const std::string& address, const std::string& secret) {
    auto r = fixture::RelayProcess::start({.address = address, .passphraseFile = secretFile("relay.key", secret)});
    ASSERT_TRUE(r) << r.error().text;
    relay_ = std::move(*r);
  }

  ChildProcess* startPeer(std::vector<std::string> argv, const std::string& name, bool captureStdout = false) {
    auto p = ChildProcess::start(std::move(argv), {.name = name, .captureStdout = captureStdout});
    EXPECT_TRUE(p) << p.error().text;
    if (!p) return nullptr;
    peers_.push_back(std::move(*p));
    return peers_.back().get();
  }

  void runCli(const std::vector<std::string>& args) {
    auto p = fixture::startCli(appData(), args);
    ASSERT_TRUE(p) << p.error().text;
    cli_ = std::move(*p);
  }

  // Nothing of the secret in the session log, the CLI's output or config.ini
  // (read as bytes: on Linux the file holds it, for its owner only).
  void expectSecretKept(const std::string& secret) {
    EXPECT_EQ(fixture::readFile(logFile()).find(secret), std::string::npos) << fixture::readFile(logFile());
    if (cli_) EXPECT_EQ(cli_->output().find(secret), std::string::npos) << cli_->output();
    // Not even a part of it long enough to mean something.
    EXPECT_EQ(fixture::readFile(logFile()).find(secret.substr(0, 8)), std::string::npos);
  }

  void loadSink(const std::string& name) {
    auto module = pulse::loadSink(name);
    ASSERT_TRUE(module) << module.error().text;
    sinkModules_.push_back(*module);
  }

  std::vector<std::uint32_t> sinkModules_;
  std::vector<std::unique_ptr<ChildProcess>> peers_;
};

struct KeyCase {
  const char* address;
  const char* sink;
  int keyLength;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << "AES-" << c.keyLength * 8; }

class OpusToSrtLiveTransmit : public EncryptedLinkTest, public ::testing::WithParamInterface<KeyCase> {};

// Our Opus sender with a passphrase publishes to srt-live-transmit listening
// with the same passphrase and key length; what it hands on over UDP is
// decoded by FFmpeg: the tone, at its level.
TEST_P(OpusToSrtLiveTransmit, TheToneArrivesDecrypted) {
  const KeyCase c = GetParam();
  const std::string address = c.address;
  const std::string keyLength = std::to_string(c.keyLength);
  const std::string input = playToneInto(c.sink);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(startPeer({"srt-live-transmit", "-a:no", "-q",
                       "srt://" + address + ":8890?mode=listener&passphrase=" + kSecret + "&pbkeylen=" + keyLength,
                       "udp://" + address + ":9140"},
                      "srt-live-transmit"),
            nullptr);
  const fs::path out = dir_ / "decoded.raw";
  ChildProcess* reader = startPeer({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                                    "udp://" + address + ":9140?timeout=30000000", "-t", "4", "-f", "s16le", "-ac",
                                    "1", "-ar", "48000", "-y", out.string()},
                                   "ffmpeg reader");
  ASSERT_NE(reader, nullptr);

  runCli({"run", "--send", "estudio", "--codec", "opus", "--server", address, "--input", input,
          "--passphrase-file", secretFile("link.key", kSecret).string(), "--key-length", keyLength});
  ASSERT_TRUE(cli_->waitForLine(fixture::linkTag("state", "send", 2), 30s)) << cli_->output();

  expectReaderHeardTheTone(reader, out, "AES-" + std::to_string(c.keyLength * 8));
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(cli_->signal(SIGTERM));
  ASSERT_TRUE(cli_->waitForExit(30s));
  cli_->stop();
  expectSecretKept(kSecret);
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, OpusToSrtLiveTransmit,
                         ::testing::Values(KeyCase{"127.0.0.140", "enc_opus_128", 16},
                                           KeyCase{"127.0.0.141", "enc_opus_256", 32}));

// FFmpeg publishes an AAC tone with the passphrase to the relay that demands
// it; our receive link with the same passphrase plays it on its output.
TEST_F(EncryptedLinkTest, FFmpegPublisherIsHeardThroughAnEncryptedRelay) {
  const std::string address = "127.0.0.142";
  const std::string sink = "enc_recv_out";
  startEncryptedRelay(address, kSecret);
  ASSERT_FALSE(HasFatalFailure());
  loadSink(sink);
  char source[128];
  std::snprintf(source, sizeof source, "aevalsrc=%.6f*sin(2*PI*%.3f*t):s=48000",
                std::pow(10.0, kTonePeakDbfs / 20.0), kToneHz);
  ASSERT_NE(startPeer({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                       source, "-ac", "1", "-c:a", "aac", "-b:a", "128k", "-f", "mpegts",
                       "srt://" + address + ":8890?streamid=publish:cifrado&pkt_size=1316&mode=caller&passphrase=" +
                           kSecret + "&pbkeylen=16"},
                      "ffmpeg publisher"),
            nullptr);
  ASSERT_TRUE(relay_->waitForLine("accepted publisher \"cifrado\"", 20s)) << relay_->output();

  runCli({"run", "--server", address, "--receive1", "cifrado", "--output1", sink, "--passphrase-file",
          secretFile("link.key", kSecret).string()});
  ASSERT_TRUE(cli_->waitForLine(fixture::linkTag("state", "receive1", 2), 30s)) << cli_->output();
  auto samples = pulse::recordMonitor(sink, 3.5);
  ASSERT_TRUE(samples) << samples.error().text;
  const auto mid = tone::window(*samples, 0.5, 3.0);
  ASSERT_GE(mid.size(), static_cast<std::size_t>(2.5 * tone::kSampleRate)) << samples->size();
  EXPECT_NEAR(tone::medianFrequency(mid), kToneHz, 1.0);
  EXPECT_NEAR(tone::medianOverHalfSeconds(mid, [](auto s) { return tone::rmsDbfs(s); }),
              tone::sineRmsDbfs(kTonePeakDbfs), 1.0);

  ASSERT_TRUE(cli_->signal(SIGINT));
  ASSERT_TRUE(cli_->waitForExit(30s));
  cli_->stop();
  expectSecretKept(kSecret);
}

// The AAC send link with a passphrase: on Linux FFmpeg is not told it (its
// command line is every local user's to read in /proc): FFmpeg hands its
// transport stream to the engine, whose own caller publishes it encrypted.
// An FFmpeg reader with the passphrase decodes the tone from the relay, and
// no process the CLI started carries the secret in its command line.
TEST_F(EncryptedLinkTest, AacSendIsEncryptedWithoutShowingThePassphrase) {
  const std::string address = "127.0.0.137";
  startEncryptedRelay(address, kSecret);
  ASSERT_FALSE(HasFatalFailure());
  auto t = pulse::ToneSink::start("enc_aac_src", tone::sineSamples(kToneHz, kTonePeakDbfs, tone::kSampleRate));
  ASSERT_TRUE(t) << t.error().text;
  tone_ = std::move(*t);
  runCli({"run", "--send", "cifrado_aac", "--server", address, "--codec", "aac", "--input", "enc_aac_src.monitor",
          "--passphrase-file", secretFile("link.key", kSecret).string(), "--key-length", "24"});
  ASSERT_TRUE(cli_->waitForLine(fixture::linkTag("state", "send", 2), 60s)) << cli_->output() << relay_->output();

  // Every process the CLI runs now (FFmpeg among them), by its command line.
  std::size_t children = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(cli_->pid()) / "task", ec)) {
    std::istringstream in(fixture::readFile(task.path() / "children"));
    for (pid_t child; in >> child;) {
      const std::string cmdline = fixture::readFile(fs::path("/proc") / std::to_string(child) / "cmdline");
      if (cmdline.empty()) continue;
      ++children;
      EXPECT_EQ(cmdline.find(kSecret), std::string::npos) << "the passphrase is on a command line";
    }
  }
  EXPECT_GE(children, 1u) << "FFmpeg should be running";

  const fs::path out = dir_ / "decoded.raw";
  ChildProcess* reader = startPeer(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
       "srt://" + address + ":8890?streamid=read:cifrado_aac&mode=caller&passphrase=" + kSecret + "&pbkeylen=24",
       "-t", "4", "-f", "s16le", "-ac", "1", "-ar", "48000", "-y", out.string()},
      "ffmpeg reader");
  ASSERT_NE(reader, nullptr);
  expectReaderHeardTheTone(reader, out, "AAC, AES-192");
  ASSERT_FALSE(HasFatalFailure());

  // The counter grows with what the engine's caller sent.
  long long bytes = 0;
  for (const auto& l : fixture::eventLines(*cli_, "stats")) bytes = fixture::jsonInt(l.text, "bytes").value_or(0);
  EXPECT_GT(bytes, 4 * 12000) << cli_->output();

  ASSERT_TRUE(cli_->signal(SIGTERM));
  ASSERT_TRUE(cli_->waitForExit(30s));
  cli_->stop();
  expectSecretKept(kSecret);
}

struct RefusalCase {
  const char* name;
  const char* address;
  const char* relaySecret;  // null: a relay without encryption
  const char* linkSecret;   // null: the link has none
  bool send;                // the Opus send link, else receive link 1
  const char* cause;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class EncryptionRefused : public EncryptedLinkTest, public ::testing::WithParamInterface<RefusalCase> {};

// A passphrase that does not match is refused in the handshake: the link
// shows the failed state with the cause, keeps retrying, and the log holds
// the cause once, not once per retry. Nothing of either secret is written.
TEST_P(EncryptionRefused, TheCauseIsShownAndLoggedOnce) {
  const RefusalCase c = GetParam();
  const std::string address = c.address;
  if (c.relaySecret != nullptr) {
    startEncryptedRelay(address, c.relaySecret);
  } else {
    startRelay(address);
  }
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> args = {"run", "--server", address};
  if (c.send) {
    args.insert(args.end(), {"--send", "estudio", "--codec", "opus", "--input", playToneInto("enc_refused")});
  } else {
    args.insert(args.end(), {"--receive1", "estudio"});
  }
  if (c.linkSecret != nullptr) {
    args.insert(args.end(), {"--passphrase-file", secretFile("link.key", c.linkSecret).string()});
  }
  runCli(args);
  const std::string link = c.send ? "send" : "receive1";
  ASSERT_TRUE(cli_->waitForLine(fixture::linkTag("state", link, 3), 30s)) << cli_->output();
  // Three more attempts at least (1.5 s apart): still one log line.
  ASSERT_TRUE(fixture::waitUntil([&] { return fixture::countOf(relay_->output(), "refused") >= 4 ||
                                              fixture::countOf(relay_->output(), "closed") >= 4 ||
                                              fixture::eventLines(*cli_, "state").size() >= 8; },
                                 40s))
      << relay_->output() << cli_->output();
  const auto states = fixture::eventLines(*cli_, "state");
  ASSERT_FALSE(states.empty());
  std::size_t withCause = 0;
  for (const auto& s : states) {
    if (s.text.starts_with(fixture::linkTag("state", link, 3))) {
      EXPECT_NE(s.text.find(c.cause), std::string::npos) << s.text;
      ++withCause;
    }
  }
  EXPECT_GE(withCause, 3u) << cli_->output();
  EXPECT_EQ(cli_->output().find(fixture::linkTag("state", link, 2)), std::string::npos) << "it must never connect";
  const std::string log = fixture::readFile(logFile());
  EXPECT_EQ(fixture::countOf(log, c.cause), 1u) << log;

  ASSERT_TRUE(cli_->signal(SIGTERM));
  const auto st = cli_->waitForExit(30s);
  ASSERT_TRUE(st) << "divadir-cli did not end";
  EXPECT_TRUE(st->cleanExit()) << st->describe();
  cli_->stop();
  for (const char* secret : {c.relaySecret, c.linkSecret}) {
    if (secret != nullptr) expectSecretKept(secret);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, EncryptionRefused,
    ::testing::Values(
        RefusalCase{"WrongPassphraseSend", "127.0.0.143", kSecret, kOtherSecret, true, core::kWrongPassphraseText},
        RefusalCase{"WrongPassphraseReceive", "127.0.0.144", kSecret, kOtherSecret, false,
                    core::kWrongPassphraseText},
        RefusalCase{"ServerOnly", "127.0.0.145", kSecret, nullptr, true, core::kPassphraseRequiredText},
        RefusalCase{"LinkOnly", "127.0.0.146", nullptr, kSecret, false, core::kPassphraseUnexpectedText}),
    [](const auto& info) { return std::string(info.param.name); });

// A passphrase outside SRT's 10 to 79 bytes is refused before anything
// starts, with its message and without echoing it.
TEST_F(EncryptedLinkTest, AShortPassphraseIsRefusedAtOnce) {
  const std::string shortSecret = "curta-123";  // 9 bytes
  runCli({"run", "--server", "127.0.0.147", "--receive1", "estudio", "--passphrase-file",
          secretFile("short.key", shortSecret).string()});
  const auto st = cli_->waitForExit(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited && st->code == 2) << st->describe() << "\n" << cli_->output();
  cli_->stop();
  EXPECT_NE(cli_->output().find(core::kInvalidPassphraseText), std::string::npos) << cli_->output();
  EXPECT_EQ(cli_->output().find("{\"event\""), std::string::npos) << "nothing may have started";
  EXPECT_EQ(cli_->output().find(shortSecret), std::string::npos) << cli_->output();
}

// The link's datagrams as they cross the network, caught by a UDP proxy
// (scripts/lib/udp_impair.py --dump) between the sender and the relay:
// without a passphrase the SRT data packets carry the transport stream in
// the clear (a 0x47 sync byte every 188 bytes); with one, none does.
struct WireCase {
  const char* name;
  const char* front;  // where the proxy listens: the CLI's server
  const char* relay;
  bool encrypted;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class OnTheWire : public EncryptedLinkTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(OnTheWire, PlaintextTransportStreamOnlyWithoutPassphrase) {
  const WireCase c = GetParam();
  if (c.encrypted) {
    startEncryptedRelay(c.relay, kSecret);
  } else {
    startRelay(c.relay);
  }
  ASSERT_FALSE(HasFatalFailure());
  const fs::path dump = dir_ / "wire.bin";
  ChildProcess* proxy = startPeer({"python3", std::string(DIVADIR_SOURCE_DIR) + "/scripts/lib/udp_impair.py",
                                   "--listen", std::string(c.front) + ":8890", "--to", std::string(c.relay) + ":8890",
                                   "--dump", dump.string()},
                                  "udp proxy", true);
  ASSERT_NE(proxy, nullptr);
  ASSERT_TRUE(proxy->waitForLine("udp_impair:", 20s)) << proxy->output();

  std::vector<std::string> args = {"run",     "--send",  "estudio", "--codec",
                                   "opus",    "--input", playToneInto(std::string("enc_wire_") + c.name),
                                   "--server", c.front};
  if (c.encrypted) args.insert(args.end(), {"--passphrase-file", secretFile("link.key", kSecret).string()});
  runCli(args);
  ASSERT_TRUE(cli_->waitForLine(fixture::linkTag("state", "send", 2), 30s)) << cli_->output() << relay_->output();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(cli_->signal(SIGTERM));
  ASSERT_TRUE(cli_->waitForExit(30s));
  cli_->stop();
  ASSERT_TRUE(proxy->signal(SIGTERM));
  ASSERT_TRUE(proxy->waitForExit(10s));

  // Each record: 4-byte big-endian length, then an SRT packet. Data packets
  // have the top bit of the first header word clear; the payload follows
  // the 16-byte header.
  const std::string bytes = fixture::readFile(dump);
  std::size_t data = 0;
  std::size_t plainTS = 0;
  for (std::size_t at = 0; at + 4 <= bytes.size();) {
    const std::size_t n = (std::size_t(std::uint8_t(bytes[at])) << 24) | (std::size_t(std::uint8_t(bytes[at + 1])) << 16) |
                          (std::size_t(std::uint8_t(bytes[at + 2])) << 8) | std::size_t(std::uint8_t(bytes[at + 3]));
    const std::string_view packet(bytes.data() + at + 4, std::min(n, bytes.size() - at - 4));
    at += 4 + n;
    if (packet.size() < 16 + 188 || (std::uint8_t(packet[0]) & 0x80) != 0) continue;
    ++data;
    const std::string_view payload = packet.substr(16);
    bool sync = true;
    for (std::size_t p = 0; p < payload.size(); p += 188) sync = sync && payload[p] == 0x47;
    if (sync) ++plainTS;
  }
  std::printf("[ measured ] %s: %zu data packets, %zu with a clear transport stream\n", c.name, data, plainTS);
  ASSERT_GE(data, 20u) << "too little traffic to judge";
  if (c.encrypted) {
    EXPECT_EQ(plainTS, 0u);
  } else {
    EXPECT_EQ(plainTS, data);
  }
  EXPECT_EQ(bytes.find(kSecret), std::string::npos) << "the passphrase itself crossed the wire";
}

INSTANTIATE_TEST_SUITE_P(Links, OnTheWire,
                         ::testing::Values(WireCase{"clear", "127.0.0.148", "127.0.0.149", false},
                                           WireCase{"encrypted", "127.0.0.138", "127.0.0.139", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
