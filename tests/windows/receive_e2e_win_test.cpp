// The Windows receive links end to end under Wine: divadir-cli.exe reads a
// stream from the Linux relay (tools/audio-server) on a loopback address
// through the runtime folder's srt.dll, hands it to libVLC through the media
// read callback, takes the decoded PCM through the process-wide audio
// callback and the bridge registry, and plays it through winmm, which Wine
// routes to a null sink of the run's PulseAudio. The test records the sink's
// monitor and measures the tone.
//
// libVLC is the tests' decoding stand-in (tests/receive/libvlc_standin,
// built beside the runner as bin/libvlc-standin), handed to the program the
// way a station hands it a VLC folder: SONVALE_VLC_DIR. The publishers run
// on the host: FFmpeg (AAC-LC and Opus in MPEG-TS, encoders we did not
// write) and the Linux build's own Opus sender. The encrypted links are
// here too, the Opus send among them, as they need the same relay and
// publishers: a relay that demands a passphrase, and FFmpeg on the host
// with it, publishing or reading back.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/link_values.h"
#include "support/cli_lines.h"
#include "support/console_child.h"
#include "support/host_process.h"
#include "support/pulse_fixture.h"
#include "support/retry_pause.h"
#include "support/test_folder.h"
#include "support/tone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ConsoleChild;
using testsupport::HostProcess;
using testsupport::programFolder;

constexpr double kPeakDbfs = -12.0;

// The start of receive link `link`'s state lines, and of those with state `s`.
std::string stateTag(int link) { return "{\"event\":\"state\",\"link\":\"receive" + std::to_string(link) + "\""; }
std::string receiveState(int link, int s) { return stateTag(link) + ",\"state\":" + std::to_string(s) + ","; }

class ReceiveE2EWinTest : public fixture::FolderTest<pulse::PulseTest> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HostProcess::available()) GTEST_SKIP() << "needs the Linux host under Wine (relay, publishers)";
    for (const char* f : {"opus.dll", "srt.dll"}) {
      if (!fs::exists(programFolder() / f))
        GTEST_SKIP() << f << " is not beside divadir-cli.exe (no runtime folder in this build: DIVADIR_RUNTIME_DIR)";
    }
    if (!fs::exists(testsupport::fromHostPath(DIVADIR_HOST_AUDIO_SERVER)))
      GTEST_SKIP() << DIVADIR_HOST_AUDIO_SERVER << " is missing (build the linux preset)";
#ifdef DIVADIR_LIBVLC_STANDIN
    standin_ = programFolder() / DIVADIR_LIBVLC_STANDIN;
#endif
    // Wine starts its network and sound services on first use, from the
    // process that first needs them, which then inherits that process's
    // handles. Started from here, not from divadir-cli.exe: otherwise a
    // service could hold the ends of the child's output pipes that the
    // runner waits on, and the runner would wait for ever after the child
    // had ended.
    warmUpWineServices();
    // A release build's runner always has it (scripts/test builds it): a
    // missing stand-in is a broken build, not a reason to skip.
    ASSERT_TRUE(fs::exists(standin_ / "libvlc.dll"))
        << "no libVLC stand-in beside the runner: configure with DIVADIR_STANDIN_FFMPEG_DIR "
           "(scripts/libvlc-standin-ffmpeg)";
  }

  static void warmUpWineServices() {
    static const bool done = [] {
      WSADATA wsa{};
      if (WSAStartup(MAKEWORD(2, 2), &wsa) == 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        if (getaddrinfo("localhost", "8890", &hints, &found) == 0) freeaddrinfo(found);
        const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s != INVALID_SOCKET) closesocket(s);
      }
      (void)waveOutGetNumDevs();
      (void)waveInGetNumDevs();
      return true;
    }();
    (void)done;
  }

  void TearDown() override {
    clis_.clear();
    hostClis_.clear();
    publishers_.clear();
    relay_.reset();
    tone_.reset();
    FolderTest::TearDown();
  }

  fs::path appData() const { return dir_ / "appdata"; }
  std::string log() const { return fixture::readFile(fixture::cliLogFile(appData())); }

  void startRelay(const std::string& address, const std::vector<std::string>& relayArgs = {}) {
    auto r = testsupport::startRelayOnHost(DIVADIR_HOST_AUDIO_SERVER, address, relayArgs);
    ASSERT_TRUE(r) << r.error().text;
    relay_ = std::move(*r);
  }

  // FFmpeg on the host publishing a tone with `encoder` in MPEG-TS; `srtOptions`
  // go on the end of its SRT URL.
  void publish(const std::string& address, const std::string& id, const std::string& encoder, double hz,
               const std::string& srtOptions = "") {
    char source[128];
    std::snprintf(source, sizeof source, "aevalsrc=%.6f*sin(2*PI*%.3f*t):s=48000", std::pow(10.0, kPeakDbfs / 20.0),
                  hz);
    const std::string url =
        "srt://" + address + ":8890?streamid=publish:" + id + "&pkt_size=1316&mode=caller&transtype=live" + srtOptions;
    auto p = HostProcess::start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", source, "-ac", "1", "-c:a", encoder, "-b:a", "128k", "-f", "mpegts", url},
                                "ffmpeg " + id, 300s);
    ASSERT_TRUE(p) << p.error().text;
    publishers_.push_back(std::move(*p));
    ASSERT_TRUE(relay_->waitForError("accepted publisher \"" + id + "\"", 30s))
        << relay_->errors() << publishers_.back()->errors();
  }

  // divadir-cli.exe from its own folder, with the stand-in as its libVLC
  // (or, `withVLC` false, with no libVLC anywhere it looks).
  ConsoleChild* cli(const std::vector<std::string>& args, bool withVLC = true) {
    auto c = ConsoleChild::start({.program = programFolder() / L"divadir-cli.exe",
                                  .args = args,
                                  .workDir = programFolder(),
                                  .env = {{L"LOCALAPPDATA", appData().native()},
                                          {L"SONVALE_VLC_DIR", withVLC ? standin_.native() : std::wstring()}}});
    EXPECT_TRUE(c) << c.error().text;
    if (!c) return nullptr;
    clis_.push_back(std::move(*c));
    return clis_.back().get();
  }

  // Ctrl-C as "Parar": exit 0, every named link's last state 0.
  void expectCleanStop(ConsoleChild& c, std::initializer_list<const char*> links) {
    auto stopped = c.interrupt();
    ASSERT_TRUE(stopped) << stopped.error().text;
    const auto code = c.waitForExit(30s);
    ASSERT_TRUE(code) << "divadir-cli.exe did not end after Ctrl-C";
    EXPECT_EQ(*code, 0u) << c.errors();
    for (const char* link : links) {
      std::string last;
      for (const auto& l : c.lines()) {
        if (l.text.starts_with(fixture::linkTag("state", link))) last = l.text;
      }
      EXPECT_EQ(fixture::jsonInt(last, "state"), 0) << link << ": " << last;
    }
  }

  // Records a sink's monitor through winmm and checks the tone: pitch and
  // level within 1 Hz and 1 dB, as the median of half-second windows.
  void expectTone(const std::string& sink, double hz, const char* what) {
    auto samples = pulse::recordMonitor(sink, 4.0);
    ASSERT_TRUE(samples) << samples.error().text;
    const auto mid = tone::window(*samples, 0.5, 3.5);
    ASSERT_GE(mid.size(), static_cast<std::size_t>(3 * tone::kSampleRate)) << samples->size();
    const double measured = tone::medianFrequency(mid);
    const double level = tone::medianOverHalfSeconds(mid, [](auto s) { return tone::rmsDbfs(s); });
    EXPECT_NEAR(measured, hz, 1.0) << sink;
    EXPECT_NEAR(level, tone::sineRmsDbfs(kPeakDbfs), 1.0) << sink;
    std::printf("[ measured ] %s on %s: %.3f Hz at %.2f dBFS RMS (sent %.2f)\n", what, sink.c_str(), measured, level,
                tone::sineRmsDbfs(kPeakDbfs));
  }

  // FFmpeg on the host publishes a tone with `encoder`; one divadir-cli.exe
  // (one per test: Wine's console hand-off for Ctrl-C is driven once per
  // runner process, as in the send tests) plays it on the chosen output at
  // its pitch and level, the link connected, the session log's phases
  // written and the stop no failure.
  void expectFFmpegStreamHeard(const std::string& address, const char* encoder, const char* id, double hz) {
    const std::string sink = pulse::kSinkC;
    startRelay(address);
    ASSERT_NO_FATAL_FAILURE(publish(address, id, encoder, hz));
    ConsoleChild* rx = cli({"run", "--server", address, "--receive1", id, "--output1", sink});
    ASSERT_NE(rx, nullptr);
    ASSERT_TRUE(rx->waitForLine(receiveState(1, 2), 60s)) << rx->output() << rx->errors() << log();
    expectTone(sink, hz, encoder);
    expectCleanStop(*rx, {"receive1"});
    const std::string text = log();
    for (const char* phase : {"reprodutor preparado em", "primeiros dados nativos em",
                              "primeiro áudio decodificado em", "saída de áudio pronta em"}) {
      EXPECT_NE(text.find(phase), std::string::npos) << phase << "\n" << text;
    }
    EXPECT_EQ(text.find("Falha na recepção IP"), std::string::npos) << text;
  }

  fs::path standin_;
  std::unique_ptr<HostProcess> relay_;
  std::unique_ptr<pulse::Playback> tone_;
  std::vector<std::unique_ptr<HostProcess>> publishers_;
  std::vector<std::unique_ptr<HostProcess>> hostClis_;
  std::vector<std::unique_ptr<ConsoleChild>> clis_;  // stopped first
};

// AAC-LC published by FFmpeg on the host.
TEST_F(ReceiveE2EWinTest, AACFromFFmpegIsHeard) { expectFFmpegStreamHeard("127.0.0.151", "aac", "win_aac", 997.0); }

// Opus published by FFmpeg (libopus) on the host.
TEST_F(ReceiveE2EWinTest, OpusFromFFmpegIsHeard) {
  expectFFmpegStreamHeard("127.0.0.157", "libopus", "win_opus", 1499.0);
}

// Our own Linux sender (the linux preset's divadir-cli, native Opus) sends
// the monitor of a sink with a tone in it; the Windows program plays it.
TEST_F(ReceiveE2EWinTest, OurLinuxSenderIsHeard) {
  const std::string address = "127.0.0.152";
  const std::string hostCli = DIVADIR_HOST_BUILD "/bin/divadir-cli";
  if (!fs::exists(testsupport::fromHostPath(hostCli))) GTEST_SKIP() << hostCli << " is missing (build the linux preset)";
  constexpr double kHz = 1000.0;
  startRelay(address);
  auto t = pulse::Playback::start(pulse::kSinkD, tone::sineSamples(kHz, kPeakDbfs, tone::kSampleRate));
  ASSERT_TRUE(t) << t.error().text;
  tone_ = std::move(*t);

  auto sender = HostProcess::start({"env", "LOCALAPPDATA=/tmp/sonvale-win-rx-sender-" + std::to_string(GetCurrentProcessId()),
                                    hostCli, "run", "--send", "linux_tx", "--codec", "opus", "--server", address,
                                    "--input", pulse::monitorName(pulse::kSinkD)},
                                   "linux sender", 300s);
  ASSERT_TRUE(sender) << sender.error().text;
  hostClis_.push_back(std::move(*sender));
  ASSERT_TRUE(relay_->waitForError("accepted publisher \"linux_tx\"", 60s))
      << relay_->errors() << hostClis_.back()->output() << hostClis_.back()->errors();

  ConsoleChild* rx = cli({"run", "--server", address, "--receive1", "linux_tx", "--output1", pulse::kSinkC});
  ASSERT_NE(rx, nullptr);
  ASSERT_TRUE(rx->waitForLine(receiveState(1, 2), 60s)) << rx->output() << rx->errors() << log();
  expectTone(pulse::kSinkC, kHz, "our Opus sender");
  expectCleanStop(*rx, {"receive1"});
  hostClis_.clear();
}

// Both receive links at once, each on its own output with its own tone.
TEST_F(ReceiveE2EWinTest, BothLinksPlayTheirOwnTones) {
  const std::string address = "127.0.0.153";
  startRelay(address);
  ASSERT_NO_FATAL_FAILURE(publish(address, "um", "aac", 661.0));
  ASSERT_NO_FATAL_FAILURE(publish(address, "dois", "libopus", 1499.0));
  ConsoleChild* rx = cli({"run", "--server", address, "--receive1", "um", "--output1", pulse::kSinkC, "--receive2",
                          "dois", "--output2", pulse::kSinkD});
  ASSERT_NE(rx, nullptr);
  ASSERT_TRUE(rx->waitForLine(receiveState(1, 2), 60s)) << rx->output() << log();
  ASSERT_TRUE(rx->waitForLine(receiveState(2, 2), 60s)) << rx->output() << log();
  std::optional<base::Result<std::vector<std::int16_t>>> other;
  {
    std::jthread second([&] { other = pulse::recordMonitor(pulse::kSinkD, 4.0); });
    expectTone(pulse::kSinkC, 661.0, "link 1");
  }
  ASSERT_TRUE(other && *other) << (other ? other->error().text : "");
  const auto mid = tone::window(**other, 0.5, 3.5);
  EXPECT_NEAR(tone::medianFrequency(mid), 1499.0, 1.0);
  EXPECT_NEAR(tone::medianOverHalfSeconds(mid, [](auto s) { return tone::rmsDbfs(s); }), tone::sineRmsDbfs(kPeakDbfs),
              1.0);
  expectCleanStop(*rx, {"receive1", "receive2"});
}

// A bad stream on receive link 1, with a good AAC link beside it on link 2.
struct BadStream {
  const char* name;
  const char* id;
  // The host shell script that publishes it to srt://$1:8890 as stream $2.
  const char* publisher;
  // Why the first attempt that had the stream ends (the log's reason).
  const char* reason;
  // The stream is good until it stops: the link plays before it fails.
  bool playsFirst;
  // For a cut stream, what its publisher does after the cut ($4).
  const char* afterCut = "";
};

// A tone in MPEG-TS from FFmpeg, cut off after $3 bytes: a count that is not
// a multiple of 188, so the last TS packet (and the frame in it) stops in
// the middle. srt-live-transmit sends exactly those bytes as they come.
// With $4 "close" the publisher then hangs up (its whole process group
// ends); with "stay" it keeps the connection and sends nothing more. (A
// pipe, not a named one: removing the host program's folder through Wine
// never finishes on a FIFO left in it.)
#define DIVADIR_CUT_PUBLISHER(encoder)                                                                        \
  "{ ffmpeg -nostdin -hide_banner -loglevel fatal -re -f lavfi -i 'aevalsrc=0.2512*sin(2*PI*661*t):s=48000' " \
  "-ac 1 -c:a " encoder " -b:a 128k -f mpegts - | head -c \"$3\"\n"                                          \
  "  echo \"cut after $3 bytes\" >&2\n"                                                                      \
  "  if [ \"$4\" = close ]; then sleep 1; kill 0; fi\n"                                                       \
  "} | srt-live-transmit -q -chunk 1316 file://con \"srt://$1:8890?streamid=publish:$2\"\n"

const BadStream kBadStreams[] = {
    // Raw PCM noise, not MPEG-TS: libVLC (here its stand-in, which like
    // libVLC's forced TS demuxer reads on and finds nothing to decode)
    // gives no audio, and the attempt ends when none came in time.
    {"Junk", "lixo",
     "exec ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i anoisesrc=r=48000:a=0.5 -ac 1 -f s16le "
     "\"srt://$1:8890?streamid=publish:$2&pkt_size=1316&mode=caller&transtype=live\"\n",
     "não chegou áudio decodificado no prazo; dados recebidos: ", false},
    // AAC cut in the middle of a TS packet, about 8 s in; the publisher
    // hangs up. The relay keeps the reader waiting for a new publisher, so
    // the decoder simply stops hearing anything.
    {"AACCutMidPacketThenClosed", "cortado", DIVADIR_CUT_PUBLISHER("aac"),
     "VLC ficou 10 segundos sem áudio; reconectando", true, "close"},
    // Opus cut the same way; the publisher stays connected, silent.
    {"OpusCutMidPacketThenSilent", "calado", DIVADIR_CUT_PUBLISHER("libopus"),
     "VLC ficou 10 segundos sem áudio; reconectando", true, "stay"},
};
#undef DIVADIR_CUT_PUBLISHER

// About 8 s of either stream at 128 kb/s in MPEG-TS, ending 94 bytes into a
// TS packet.
constexpr int kCutBytes = 188 * 750 + 94;

// Named in gtest's messages by its case.
void PrintTo(const BadStream& bad, std::ostream* os) { *os << bad.name; }

class BadStreamWinTest : public ReceiveE2EWinTest, public ::testing::WithParamInterface<BadStream> {};

// A bad stream on link 1: no crash; the link shows the failed state and its
// text, the log says why, and it tries again 1.5 s later, over and over; the
// good link beside it plays on. The bad publisher starts once the program
// runs, so that a stream that is good until it stops is heard first.
TEST_P(BadStreamWinTest, FailsAndRetriesBesideAGoodLink) {
  const BadStream& bad = GetParam();
  const std::string address = "127.0.0.154";
  startRelay(address);
  ASSERT_NO_FATAL_FAILURE(publish(address, "bom", "aac", 997.0));

  ConsoleChild* rx = cli({"run", "--server", address, "--receive1", bad.id, "--output1", pulse::kSinkD, "--receive2",
                          "bom", "--output2", pulse::kSinkC});
  ASSERT_NE(rx, nullptr);
  ASSERT_TRUE(rx->waitForLine(receiveState(2, 2), 60s)) << rx->output() << log();

  auto p = HostProcess::start({"sh", "-c", bad.publisher, "sh", address, bad.id, std::to_string(kCutBytes),
                               bad.afterCut},
                              std::string("publisher ") + bad.name, 300s);
  ASSERT_TRUE(p) << p.error().text;
  publishers_.push_back(std::move(*p));
  HostProcess& publisher = *publishers_.back();
  ASSERT_TRUE(relay_->waitForError("accepted publisher \"" + std::string(bad.id) + "\"", 30s))
      << relay_->errors() << publisher.errors();
  const std::size_t published = rx->lines().size();

  // Two failures of link 1 after the stream came (and, for a stream that
  // was good until it stopped, after it played), and the retry between.
  const auto failuresSince = [&](std::size_t from) {
    int failed = 0;
    const auto lines = rx->lines();
    for (std::size_t i = from; i < lines.size(); ++i) failed += lines[i].text.starts_with(receiveState(1, 3));
    return failed;
  };
  std::size_t counted = published;
  if (bad.playsFirst) {
    const auto played = rx->waitForLine(receiveState(1, 2), 60s, published);
    ASSERT_TRUE(played) << "the stream before its cut was never heard\n" << rx->output() << log();
    for (const auto lines = rx->lines(); counted < lines.size(); ++counted) {
      if (lines[counted].text.starts_with(receiveState(1, 2))) break;
    }
  }
  ASSERT_TRUE(fixture::waitUntil([&] { return failuresSince(counted) >= 2; }, 120s))
      << rx->output() << log() << publisher.errors();
  if (bad.playsFirst) {
    EXPECT_NE(publisher.errors().find("cut after " + std::to_string(kCutBytes) + " bytes"), std::string::npos)
        << publisher.errors();
  }
  expectTone(pulse::kSinkC, 997.0, "the good link beside the bad stream");

  std::vector<testsupport::ConsoleLine> states1;
  for (const auto& l : rx->lines()) {
    if (l.text.starts_with(stateTag(1))) states1.push_back(l);
  }
  bool retried = false;
  for (std::size_t i = 1; i < states1.size(); ++i) {
    if (fixture::jsonInt(states1[i - 1].text, "state") != 3 || fixture::jsonInt(states1[i].text, "state") != 1) continue;
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(states1[i].at - states1[i - 1].at);
    EXPECT_GE(pause, fixture::kShortestRetryPause) << states1[i - 1].text << "\n" << states1[i].text;
    EXPECT_LT(pause, 5000ms);
    retried = true;
  }
  EXPECT_TRUE(retried) << rx->output();
  for (const auto& l : states1) {
    if (fixture::jsonInt(l.text, "state") == 3)
      EXPECT_NE(l.text.find("Falha ao conectar, entre em contato com o suporte."), std::string::npos) << l.text;
  }
  // Link 2, once connected, never left "connected" while link 1 failed.
  bool connected2 = false;
  for (const auto& l : rx->lines()) {
    if (!l.text.starts_with(stateTag(2))) continue;
    if (connected2) EXPECT_EQ(fixture::jsonInt(l.text, "state"), 2) << l.text;
    connected2 = connected2 || fixture::jsonInt(l.text, "state") == 2;
  }
  const std::string text = log();
  const std::size_t why = text.find(std::string("Falha na recepção IP: ") + bad.reason);
  EXPECT_NE(why, std::string::npos) << bad.reason << "\n" << text;
  if (why != std::string::npos && !bad.playsFirst) {
    // Some of the junk came in: the attempt did not fail for want of data.
    bool withData = false;
    for (std::size_t at = why; at != std::string::npos;
         at = text.find(std::string("Falha na recepção IP: ") + bad.reason, at + 1)) {
      const std::size_t n = at + std::string("Falha na recepção IP: ").size() + std::string(bad.reason).size();
      withData = withData || std::strtoll(text.c_str() + n, nullptr, 10) > 0;
    }
    EXPECT_TRUE(withData) << text;
  }
  std::printf("[ measured ] %s: %zu state lines on link 1; log:\n%s\n", bad.name, states1.size(), text.c_str());
  expectCleanStop(*rx, {"receive1", "receive2"});
}

INSTANTIATE_TEST_SUITE_P(ReceiveE2EWinTest, BadStreamWinTest, ::testing::ValuesIn(kBadStreams),
                         [](const auto& info) { return std::string(info.param.name); });

// The relay goes away under a running Windows receive link and comes back:
// the link fails, retries and plays again by itself.
TEST_F(ReceiveE2EWinTest, RelayRestartIsRecoveredByItself) {
  const std::string address = "127.0.0.155";
  startRelay(address);
  ASSERT_NO_FATAL_FAILURE(publish(address, "volta", "aac", 997.0));
  ConsoleChild* rx = cli({"run", "--server", address, "--receive1", "volta", "--output1", pulse::kSinkC});
  ASSERT_NE(rx, nullptr);
  ASSERT_TRUE(rx->waitForLine(receiveState(1, 2), 60s)) << rx->output() << log();

  publishers_.clear();
  relay_->stop();
  const std::size_t before = rx->lines().size();
  ASSERT_TRUE(rx->waitForLine(receiveState(1, 3), 60s, before)) << rx->output();
  startRelay(address);
  ASSERT_NO_FATAL_FAILURE(publish(address, "volta", "aac", 1499.0));
  const std::size_t failedAt = rx->lines().size();
  ASSERT_TRUE(rx->waitForLine(receiveState(1, 2), 90s, failedAt)) << rx->output() << log();
  expectTone(pulse::kSinkC, 1499.0, "after the relay came back");
  expectCleanStop(*rx, {"receive1"});
}

// No libVLC anywhere the program looks: the start is refused with the
// operator's text, and the log has one line that names what is missing and
// every folder examined.
TEST_F(ReceiveE2EWinTest, NoLibVLCIsRefusedAndLogged) {
  ConsoleChild* rx = cli({"run", "--server", "127.0.0.156", "--receive1", "sem_vlc"}, false);
  ASSERT_NE(rx, nullptr);
  const auto code = rx->waitForExit(60s);
  ASSERT_TRUE(code) << rx->output();
  EXPECT_EQ(*code, 2u) << rx->output() << rx->errors();
  EXPECT_NE(rx->errors().find("Falha ao conectar, entre em contato com o suporte."), std::string::npos)
      << rx->errors();
  const std::string text = log();
  std::size_t lines = 0;
  std::string line;
  for (std::size_t at = text.find("Recepção: VLC 64 bits não encontrado"); at != std::string::npos;
       at = text.find("Recepção: VLC 64 bits não encontrado", at + 1)) {
    ++lines;
    line = text.substr(at, text.find('\n', at) - at);
  }
  EXPECT_EQ(lines, 1u) << text;
  for (const char* part : {"libvlc.dll", "libvlccore.dll", "plugins", "pastas examinadas: ",
                           "VideoLAN\\VLC", "C:\\Program Files\\VideoLAN\\VLC"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
  }
  std::printf("[ log      ] %s\n", line.c_str());
}

// The status server of the Windows build: divadir-cli.exe serves its link's
// state on loopback, read by curl on the host (a client we did not write) as
// /status's JSON and /metrics' Prometheus text; an address beyond loopback
// without a token is refused before any link starts.
TEST_F(ReceiveE2EWinTest, ServesItsStatusOnLoopbackAndWantsATokenBeyondIt) {
  const std::string address = "127.0.0.158";
  startRelay(address);
  ASSERT_NO_FATAL_FAILURE(publish(address, "win_status", "libopus", 1000.0));
  ConsoleChild* rx = cli({"run", "--server", address, "--receive1", "win_status", "--output1", pulse::kSinkC,
                          "--status", "127.0.0.1:0"});
  ASSERT_NE(rx, nullptr);
  const auto served = rx->waitForLine("{\"event\":\"status\",\"url\":\"http://127.0.0.1:", 60s);
  ASSERT_TRUE(served) << rx->output() << rx->errors();
  const std::string url = served->substr(served->find("http://"));
  const std::string base = url.substr(0, url.find('"'));  // http://127.0.0.1:PORT/
  ASSERT_TRUE(rx->waitForLine(receiveState(1, 2), 60s)) << rx->output() << rx->errors() << log();

  const auto get = [&](const std::string& path) {
    auto r = testsupport::runOnHost({"curl", "-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}",
                                     base + path},
                                    "curl " + path, 30s);
    EXPECT_TRUE(r) << r.error().text;
    return r ? r->output : std::string();
  };
  // The snapshot the server reads follows the state line within a moment.
  std::string status;
  nlohmann::json j;
  for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    status = get("status");
    ASSERT_TRUE(status.ends_with("\n200")) << status;
    j = nlohmann::json::parse(status.substr(0, status.rfind('\n')), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << status;
    if (j["links"].is_array() && j["links"].size() == 3 && j["links"][1]["state"] == 2) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(j["links"].is_array()) << status;
  ASSERT_EQ(j["links"].size(), 3u) << status;
  const auto& link = j["links"][1];
  EXPECT_EQ(link["link"], "receive1") << status;
  EXPECT_EQ(link["id"], "win_status") << status;
  EXPECT_EQ(link["state"], 2) << status;
  EXPECT_EQ(link["active"], true) << status;
  EXPECT_TRUE(link["srt"].is_object() || link["srt"].is_null()) << status;
  EXPECT_EQ(j["links"][0]["state"], 0) << status;

  const std::string metrics = get("metrics");
  ASSERT_TRUE(metrics.ends_with("\n200")) << metrics;
  for (const char* line : {"# TYPE divadir_link_state gauge\n", "divadir_link_state{link=\"receive1\"} 2\n",
                           "divadir_link_state{link=\"send\"} 0\n", "# TYPE divadir_link_bytes_total counter\n",
                           "divadir_link_active{link=\"receive1\"} 1\n", "divadir_build_info{version=\""}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  }
  expectCleanStop(*rx, {"receive1"});

  ConsoleChild* open = cli({"run", "--server", address, "--receive1", "win_status", "--status", "0.0.0.0:0"});
  ASSERT_NE(open, nullptr);
  const auto code = open->waitForExit(60s);
  ASSERT_TRUE(code) << open->output();
  EXPECT_EQ(*code, 2u) << open->output() << open->errors();
  EXPECT_NE(open->errors().find("exige um token"), std::string::npos) << open->errors();
  EXPECT_EQ(open->output().find("\"event\":\"state\""), std::string::npos) << open->output();
}

// Encrypted links under Wine, through the runtime folder's srt.dll: the
// relay demands a passphrase (SRT's AES) of every caller and divadir-cli.exe
// reads its own from a file (--passphrase-file). Peers we did not write on
// the host: FFmpeg publishes the tone with the passphrase for a receive
// link, and reads it back from the relay for the Opus send link.
constexpr const char* kSecret = "senha-secreta-do-estudio-7";
constexpr const char* kOtherSecret = "outra-senha-qualquer-9";

struct PassphraseCase {
  const char* name;
  const char* address;
  bool send;               // the Opus send link, else receive link 1
  const char* linkSecret;  // what the link's passphrase file holds
  int keyLength;           // 16 leaves --key-length at its default
  const char* cause;       // null: the tone gets through; else why the link is refused
};

void PrintTo(const PassphraseCase& c, std::ostream* os) { *os << c.name; }

class PassphraseWinTest : public ReceiveE2EWinTest, public ::testing::WithParamInterface<PassphraseCase> {
 protected:
  fs::path secretFile(const std::string& name, const std::string& text) {
    const fs::path file = dir_ / name;
    std::ofstream(file, std::ios::binary) << text << "\n";
    return file;
  }
};

// The tone arrives decrypted at its pitch and level; a wrong passphrase
// shows its cause on the link's failed state and never connects, while the
// link keeps retrying and the log holds the cause once. Neither secret is
// ever in the program's output or its log.
TEST_P(PassphraseWinTest, TheToneCrossesOnlyWithTheRightPassphrase) {
  const PassphraseCase& c = GetParam();
  const std::string address = c.address;
  const std::string id = "cifrado";
  const std::string link = c.send ? "send" : "receive1";
  constexpr double kHz = 1000.0;
  auto relayKey = testsupport::toHostPath(secretFile("relay.key", kSecret));
  ASSERT_TRUE(relayKey) << relayKey.error().text;
  startRelay(address, {"--passphrase-file", *relayKey});
  ASSERT_FALSE(HasFatalFailure());
  const std::string srtKey = std::string("&passphrase=") + kSecret + "&pbkeylen=" + std::to_string(c.keyLength);

  std::vector<std::string> args = {"run", "--server", address, "--passphrase-file",
                                   secretFile("link.key", c.linkSecret).string()};
  if (c.keyLength != 16) args.insert(args.end(), {"--key-length", std::to_string(c.keyLength)});
  if (c.send) {
    auto t = pulse::Playback::start(pulse::kSinkD, tone::sineSamples(kHz, kPeakDbfs, tone::kSampleRate));
    ASSERT_TRUE(t) << t.error().text;
    tone_ = std::move(*t);
    args.insert(args.end(), {"--send", id, "--codec", "opus", "--input", pulse::monitorName(pulse::kSinkD)});
  } else {
    ASSERT_NO_FATAL_FAILURE(publish(address, id, "aac", kHz, srtKey));
    args.insert(args.end(), {"--receive1", id, "--output1", pulse::kSinkC});
  }
  ConsoleChild* exe = cli(args);
  ASSERT_NE(exe, nullptr);

  if (c.cause == nullptr) {
    ASSERT_TRUE(exe->waitForLine(fixture::linkTag("state", link, 2), 60s))
        << exe->output() << exe->errors() << log() << relay_->errors();
    if (c.send) {
      auto decoded = testsupport::runOnHost(
          {"ffmpeg", "-nostdin", "-v", "error", "-i",
           "srt://" + address + ":8890?streamid=read:" + id + "&mode=caller&transtype=live" + srtKey, "-t", "4",
           "-f", "s16le", "-ac", "1", "-ar", "48000", "pipe:1"},
          "ffmpeg reader", 60s);
      ASSERT_TRUE(decoded) << decoded.error().text;
      ASSERT_EQ(decoded->code, 0) << decoded->errors << relay_->errors();
      const auto samples = tone::samplesFromPCM(
          std::span(reinterpret_cast<const std::uint8_t*>(decoded->output.data()), decoded->output.size()));
      // After the first second, as the send tests measure (Wine's mixer may
      // drop a stretch of a busy one).
      const auto mid = tone::window(samples, 1.0, 4.0);
      ASSERT_GE(mid.size(), static_cast<std::size_t>(2.5 * tone::kSampleRate)) << samples.size();
      const double hz = tone::medianFrequency(mid);
      const double level = tone::medianOverHalfSeconds(mid, [](auto s) { return tone::rmsDbfs(s); });
      EXPECT_NEAR(hz, kHz, 1.0);
      EXPECT_NEAR(level, tone::sineRmsDbfs(kPeakDbfs), 1.0);
      std::printf("[ measured ] %s: FFmpeg decoded %.3f Hz at %.2f dBFS RMS (sent %.2f)\n", c.name, hz, level,
                  tone::sineRmsDbfs(kPeakDbfs));
    } else {
      expectTone(pulse::kSinkC, kHz, c.name);
    }
  } else {
    // Three refusals, so two retries at least: still one log line.
    const std::string failed = fixture::linkTag("state", link, 3);
    const auto refusals = [&] {
      std::vector<std::string> out;
      for (const auto& l : exe->lines()) {
        if (l.text.starts_with(failed)) out.push_back(l.text);
      }
      return out;
    };
    ASSERT_TRUE(fixture::waitUntil([&] { return refusals().size() >= 3; }, 60s))
        << exe->output() << exe->errors() << relay_->errors();
    for (const auto& l : refusals()) EXPECT_NE(l.find(c.cause), std::string::npos) << l;
    EXPECT_EQ(exe->output().find(fixture::linkTag("state", link, 2)), std::string::npos) << "it must never connect";
    EXPECT_EQ(fixture::countOf(log(), c.cause), 1u) << log();
    std::printf("[ measured ] %s: %zu refusals, the cause logged %zu time(s)\n", c.name, refusals().size(),
                fixture::countOf(log(), c.cause));
  }
  expectCleanStop(*exe, {link.c_str()});

  const std::string seen = exe->output() + exe->errors() + log();
  for (const std::string secret : {kSecret, kOtherSecret}) {
    EXPECT_EQ(seen.find(secret.substr(0, 8)), std::string::npos) << "the passphrase got out:\n" << seen;
  }
}

const PassphraseCase kPassphraseCases[] = {
    {"ReceiveAES256", "127.0.0.159", false, kSecret, 32, nullptr},
    {"ReceiveWrongPassphrase", "127.0.0.160", false, kOtherSecret, 32, core::kWrongPassphraseText},
    {"SendOpusAES128", "127.0.0.161", true, kSecret, 16, nullptr},
};

INSTANTIATE_TEST_SUITE_P(ReceiveE2EWinTest, PassphraseWinTest, ::testing::ValuesIn(kPassphraseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
