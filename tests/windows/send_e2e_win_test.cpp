// The Windows send link end to end under Wine, with the runtime folder's own
// builds beside divadir-cli.exe (opus.dll, srt.dll, ffmpeg.exe): the program
// captures through winmm from the run's PulseAudio and publishes through the
// Linux relay (tools/audio-server) on a loopback address. Everything that
// checks the stream runs on the host, where the decoders we did not write
// live: srt-live-transmit records the bytes the relay hands a reader, and
// ffprobe and FFmpeg read that recording.
//
// AAC depends on Wine's DirectShow: where its audio capture filter offers
// FFmpeg no capture pin, the program's own "no input" behaviour is what
// there is to see, and the test shows that instead.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/device_catalog.h"
#include "send/ffmpeg_sender.h"
#include "support/cli_lines.h"
#include "support/console_child.h"
#include "support/host_process.h"
#include "support/pulse_fixture.h"
#include "support/test_folder.h"
#include "support/tone.h"

namespace {

namespace fs = std::filesystem;
using testsupport::programFolder;
using namespace std::chrono_literals;
using testsupport::ConsoleChild;
using testsupport::ConsoleLine;
using testsupport::HostProcess;

constexpr double kToneHz = 1000.0;
constexpr double kTonePeakDbfs = -12.0;
constexpr const char* kSendID = "estudio";
constexpr const char* kToneSink = pulse::kSinkC;

std::string sendState(int s) {
  return "{\"event\":\"state\",\"link\":\"send\",\"state\":" + std::to_string(s) + ",";
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// What the host's decoders say about a recorded stream.
struct StreamReport {
  std::string codec;
  int sampleRate = 0;
  int channels = 0;
  std::vector<long long> pts;
  long long payloadBytes = 0;    // the audio packets' sizes added up
  std::vector<int16_t> samples;  // decoded, 48 kHz mono
};

base::Result<StreamReport> analyse(const std::string& hostFile) {
  StreamReport r;
  auto streams = testsupport::runOnHost({"ffprobe", "-v", "error", "-show_entries",
                                         "stream=codec_name,sample_rate,channels", "-of",
                                         "default=noprint_wrappers=1", hostFile},
                                        "ffprobe");
  if (!streams) return std::unexpected(streams.error());
  for (const auto& line : linesOf(streams->output)) {
    if (line.starts_with("codec_name=")) r.codec = line.substr(11);
    if (line.starts_with("sample_rate=")) r.sampleRate = std::atoi(line.c_str() + 12);
    if (line.starts_with("channels=")) r.channels = std::atoi(line.c_str() + 9);
  }
  auto packets = testsupport::runOnHost({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                         "packet=pts,size", "-of", "csv=p=0", hostFile},
                                        "ffprobe");
  if (!packets) return std::unexpected(packets.error());
  for (const auto& line : linesOf(packets->output)) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    r.pts.push_back(std::atoll(line.c_str()));
    r.payloadBytes += std::atoll(line.c_str() + comma + 1);
  }
  auto decoded = testsupport::runOnHost(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", hostFile, "-f", "s16le", "-ac", "1", "-ar", "48000", "pipe:1"},
      "ffmpeg");
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->code != 0) return base::fail("ffmpeg: " + decoded->errors);
  r.samples = tone::samplesFromPCM(std::span(reinterpret_cast<const uint8_t*>(decoded->output.data()),
                                             decoded->output.size()));
  return r;
}

class SendE2EWinTest : public fixture::FolderTest<pulse::PulseTest> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HostProcess::available()) GTEST_SKIP() << "needs the Linux host under Wine (relay, decoders)";
    for (const char* f : {"ffmpeg.exe", "opus.dll", "srt.dll"}) {
      if (!fs::exists(programFolder() / f))
        GTEST_SKIP() << f << " is not beside divadir-cli.exe (no runtime folder in this build: DIVADIR_RUNTIME_DIR)";
    }
    if (!fs::exists(testsupport::fromHostPath(DIVADIR_HOST_AUDIO_SERVER)))
      GTEST_SKIP() << DIVADIR_HOST_AUDIO_SERVER << " is missing (build the linux preset)";
  }

  void TearDown() override {
    cli_.reset();
    reader_.reset();
    relay_.reset();
    tone_.reset();
    FolderTest::TearDown();
  }

  fs::path appData() const { return dir_ / "appdata"; }
  std::string log() const { return fixture::readFile(fixture::cliLogFile(appData())); }

  void startRelay(const std::string& address) {
    auto r = testsupport::startRelayOnHost(DIVADIR_HOST_AUDIO_SERVER, address);
    ASSERT_TRUE(r) << r.error().text;
    relay_ = std::move(*r);
  }

  // A reader on the host that records every byte the relay hands it, from
  // before the program publishes until it is stopped.
  void startReader(const std::string& address) {
    const std::string url = "srt://" + address + ":8890?mode=caller&transtype=live&streamid=read:" + kSendID;
    auto r = HostProcess::start({"srt-live-transmit", "-q", url, "file://con"}, "srt reader");
    ASSERT_TRUE(r) << r.error().text;
    reader_ = std::move(*r);
    ASSERT_TRUE(relay_->waitForError(std::string("accepted reader \"") + kSendID + "\"", 30s))
        << relay_->errors() << reader_->errors();
  }

  void playTone() {
    auto t = pulse::Playback::start(kToneSink, tone::sineSamples(kToneHz, kTonePeakDbfs, tone::kSampleRate));
    ASSERT_TRUE(t) << t.error().text;
    tone_ = std::move(*t);
  }

  // divadir-cli.exe from its own folder (the runtime directory's layout),
  // as one installation whose configuration lives in the test's folder.
  std::unique_ptr<ConsoleChild> cli(const std::vector<std::string>& args) {
    auto c = ConsoleChild::start({.program = programFolder() / L"divadir-cli.exe",
                                  .args = args,
                                  .workDir = programFolder(),
                                  .env = {{L"LOCALAPPDATA", appData().native()}}});
    EXPECT_TRUE(c) << c.error().text;
    return c ? std::move(*c) : nullptr;
  }

  // Ctrl-C as "Parar": exit 0, the last state line says 0.
  void expectCleanStop() {
    auto stopped = cli_->interrupt();
    ASSERT_TRUE(stopped) << stopped.error().text;
    const auto code = cli_->waitForExit(30s);
    ASSERT_TRUE(code) << "divadir-cli.exe did not end after Ctrl-C";
    EXPECT_EQ(*code, 0u) << cli_->errors();
    const auto states = events("state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(fixture::jsonInt(states.back().text, "state"), 0) << states.back().text;
  }

  std::vector<ConsoleLine> events(const std::string& kind, std::size_t from = 0) const {
    std::vector<ConsoleLine> out;
    const auto lines = cli_->lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].text.starts_with(fixture::eventTag(kind))) out.push_back(lines[i]);
    }
    return out;
  }

  // Stops the reader once the relay has let the publisher go; what it
  // recorded, as the host names the file.
  std::string finishRecording() {
    EXPECT_TRUE(relay_->waitForError(std::string("closed publisher \"") + kSendID + "\"", 30s)) << relay_->errors();
    std::this_thread::sleep_for(1s);  // the relay's last messages on their way to the reader
    reader_->stop();
    return reader_->hostFolder() + "/out.txt";
  }

  // The recording as the decoders read it: the codec, 48 kHz mono, one
  // packet every `ptsStep` ticks of 90 kHz without a gap, and the tone's
  // pitch and level within 1 Hz and 1 dB, taken as the median of
  // half-second windows after the first second (Wine's mixer may drop a
  // stretch of a busy second). The report, for more checks.
  std::optional<StreamReport> expectStream(const std::string& recording, const std::string& codec, long long ptsStep) {
    auto r = analyse(recording);
    EXPECT_TRUE(r) << r.error().text;
    if (!r) return std::nullopt;
    EXPECT_EQ(r->codec, codec);
    EXPECT_EQ(r->sampleRate, 48000);
    EXPECT_EQ(r->channels, 1);
    EXPECT_GE(r->pts.size(), 100u);
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < r->pts.size(); ++i) gaps += r->pts[i] - r->pts[i - 1] != ptsStep;
    EXPECT_EQ(gaps, 0u) << "of " << r->pts.size() << " packets";

    const auto steady = tone::window(r->samples, 1.0, 60.0);
    EXPECT_GE(steady.size(), static_cast<std::size_t>(3 * tone::kSampleRate)) << r->samples.size() << " samples";
    const double hz = tone::medianFrequency(steady);
    const double rms = tone::medianOverHalfSeconds(steady, [](auto s) { return tone::rmsDbfs(s); });
    EXPECT_NEAR(hz, kToneHz, 1.0);
    EXPECT_NEAR(rms, tone::sineRmsDbfs(kTonePeakDbfs), 1.0);
    std::printf("[ measured ] %s: decoded %.3f Hz at %.2f dBFS RMS (played %.2f), %zu samples\n", codec.c_str(), hz,
                rms, tone::sineRmsDbfs(kTonePeakDbfs), r->samples.size());
    return std::move(*r);
  }

  std::unique_ptr<HostProcess> relay_;
  std::unique_ptr<HostProcess> reader_;
  std::unique_ptr<pulse::Playback> tone_;
  std::unique_ptr<ConsoleChild> cli_;
};

// Opus nativo: winmm capture -> libopus (opus.dll) -> our MPEG-TS -> libsrt
// (srt.dll) -> relay -> a reader on the host.
TEST_F(SendE2EWinTest, NativeOpusCarriesTheTone) {
  const std::string address = "127.0.0.90";
  startRelay(address);
  startReader(address);
  playTone();
  ASSERT_FALSE(HasFatalFailure());
  cli_ = cli({"run", "--send", kSendID, "--codec", "opus", "--server", address, "--input",
              pulse::monitorName(kToneSink)});
  ASSERT_NE(cli_, nullptr);
  ASSERT_TRUE(cli_->waitForLine(sendState(2), 60s)) << cli_->output() << cli_->errors() << log();
  EXPECT_TRUE(relay_->waitForError(std::string("accepted publisher \"") + kSendID + "\"", 10s)) << relay_->errors();
  ASSERT_TRUE(fixture::waitUntil([&] { return events("stats").size() >= 8; }, 60s)) << cli_->output();
  const auto stats = events("stats");
  expectCleanStop();
  const std::string recording = finishRecording();

  // Stopped, connecting, connected, and nothing else until the stop.
  std::vector<long long> states;
  for (const auto& e : events("state")) states.push_back(*fixture::jsonInt(e.text, "state"));
  EXPECT_EQ(states, (std::vector<long long>{0, 1, 2, 0})) << cli_->output();
  EXPECT_EQ(fixture::countOf(log(), "Envio Opus nativo"), 0u) << log();

  // The meter and the rate while it ran (the first line may cover the start).
  const auto& from = stats[1];
  const auto& to = stats.back();
  const double seconds = std::chrono::duration<double>(to.at - from.at).count();
  const double kbps = static_cast<double>(*fixture::jsonInt(to.text, "bytes") - *fixture::jsonInt(from.text, "bytes")) *
                      8.0 / 1000.0 / seconds;
  EXPECT_NEAR(kbps, 96.0, 9.6) << from.text << "\n" << to.text;
  const long long meter = *fixture::jsonInt(to.text, "rms");
  EXPECT_NEAR(static_cast<double>(meter), fixture::meterLevel(tone::sineRmsDbfs(kTonePeakDbfs)),
              fixture::kMeterLevelPerDb)
      << to.text;

  EXPECT_NE(relay_->errors().find("0 dropped"), std::string::npos) << relay_->errors();
  std::printf("[ measured ] meter rms %lld (tone %.1f); %.1f kbit/s\n", meter,
              fixture::meterLevel(tone::sineRmsDbfs(kTonePeakDbfs)), kbps);

  const auto report = expectStream(recording, "opus", 1800);  // 20 ms at 90 kHz
  ASSERT_TRUE(report);

  // The counter adds up the Opus packets sent; the reader, there from
  // before the first one, recorded them all but those the relay's SRT
  // receiver still held back for the 300 ms latency when the link closed
  // (exactly 300 ms on a quiet machine; 200 ms more allowed for a busy one).
  const auto counted = *fixture::jsonInt(events("stats").back().text, "bytes");
  EXPECT_LE(report->payloadBytes, counted);
  EXPECT_GE(report->payloadBytes, counted - 96000 / 8 / 2) << "counted " << counted;
  std::printf("[ measured ] counter %lld bytes; the relay carried %lld bytes of Opus in %zu packets\n", counted,
              report->payloadBytes, report->pts.size());
}

// The runtime folder's ffmpeg.exe has each component the sender's argument
// list and the device listing name, as FFmpeg itself lists them.
TEST_F(SendE2EWinTest, BuiltFFmpegHasWhatTheSenderUses) {
  struct Case {
    const char* option;
    std::vector<std::string> names;  // each as the first word after the flags column
  };
  const Case cases[] = {
      {"-encoders", {"aac", "pcm_s16le"}},
      {"-decoders", {"pcm_s16le"}},
      {"-muxers", {"mpegts", "fifo", "s16le"}},
      {"-devices", {"dshow"}},
      {"-filters", {"aformat", "asplit", "aresample"}},
      {"-protocols", {"srt", "pipe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    auto run = ConsoleChild::start(
        {.program = programFolder() / L"ffmpeg.exe", .args = {"-hide_banner", c.option}, .workDir = {}, .env = {}});
    ASSERT_TRUE(run) << run.error().text;
    ASSERT_EQ((*run)->waitForExit(60s), 0u) << (*run)->errors();
    std::vector<std::string> words;
    for (const auto& line : (*run)->lines()) {
      std::istringstream in(line.text);
      std::string first, second;
      in >> first >> second;
      words.push_back(c.option == std::string("-protocols") ? first : second);
    }
    for (const auto& name : c.names)
      EXPECT_NE(std::find(words.begin(), words.end(), name), words.end()) << name << "\n" << (*run)->output();
  }
}

// The Windows sender asks its FFmpeg nothing and runs it with
// -stats_mux_pre (send::probeFFmpegStats): the runtime folder's build must
// list that option.
TEST_F(SendE2EWinTest, BuiltFFmpegHasTheStatisticsOptionTheSenderAssumes) {
  const fs::path ffmpeg = programFolder() / "ffmpeg.exe";
  EXPECT_EQ(send::ffmpegStatsMode(ffmpeg, [] { return true; }), send::FFmpegStats::muxPre);
  auto help = ConsoleChild::start(
      {.program = ffmpeg, .args = {"-hide_banner", "-h", "long"}, .workDir = {}, .env = {}});
  ASSERT_TRUE(help) << help.error().text;
  ASSERT_EQ((*help)->waitForExit(60s), 0u) << (*help)->errors();
  const std::string listed = (*help)->output();
  EXPECT_NE(listed.find("-debug_ts"), std::string::npos) << "not a full option list:\n" << listed;
  EXPECT_NE(listed.find("-stats_mux_pre"), std::string::npos) << listed;
}

// AAC through the runtime folder's ffmpeg.exe, with the product's list of
// 52 arguments; the device list is what that ffmpeg.exe reports through
// DirectShow.
TEST_F(SendE2EWinTest, AacThroughTheBuiltFFmpeg) {
  const fs::path ffmpeg = programFolder() / "ffmpeg.exe";
  EXPECT_EQ(send::ffmpegSenderArgs("x", kSendID, 96, "srt://127.0.0.1:8890", send::FFmpegStats::muxPre).size(), 52u);

  cli_ = cli({"devices"});
  ASSERT_NE(cli_, nullptr);
  ASSERT_EQ(cli_->waitForExit(60s), 0u) << cli_->output() << cli_->errors();
  std::vector<std::string> aacInputs;
  bool inAac = false;
  for (const auto& line : cli_->lines()) {
    if (line.text.starts_with("Entradas (aac):")) {
      inAac = true;
    } else if (inAac && line.text.starts_with("  ")) {
      aacInputs.push_back(line.text.substr(2));
    } else {
      inAac = false;
    }
  }
  const std::string input = pulse::monitorName(kToneSink);
  const std::string address = "127.0.0.91";
  startRelay(address);
  startReader(address);

  if (std::find(aacInputs.begin(), aacInputs.end(), input) == aacInputs.end()) {
    // What Wine lacks: the program's own listing command shows the devices,
    // but with no media type, so none counts as an audio input.
    EXPECT_TRUE(aacInputs.empty()) << cli_->output();
    auto listing = ConsoleChild::start({.program = ffmpeg, .args = audio::inputListingArgs(), .workDir = programFolder(), .env = {}});
    ASSERT_TRUE(listing) << listing.error().text;
    ASSERT_TRUE((*listing)->waitForExit(60s));
    const std::string text = (*listing)->errors() + (*listing)->output();
    EXPECT_NE(text.find("\"" + input + "\" (none)"), std::string::npos) << text;
    EXPECT_TRUE(audio::parseInputListing(text).empty()) << text;
    for (const auto& line : linesOf(text)) {
      if (line.find(input) != std::string::npos) std::printf("[ dshow    ] %s\n", line.c_str());
    }
    // The input list as the window fills it from that scan, and so the
    // send start's refusal.
    const auto applied = audio::applyScannedInputs(aacInputs, "", false, audio::loadingInputList());
    EXPECT_EQ(applied.list.items, std::vector<std::string>{std::string(audio::kNoInputsText)});
    EXPECT_EQ(applied.list.selected, 0);
    EXPECT_TRUE(applied.inputNames.empty());

    // Given the device by name anyway, the sender runs ffmpeg.exe with its
    // 52 arguments; FFmpeg takes every option and fails at the capture
    // device, in its own words in the session log, and the link retries.
    // It never opened its SRT output, so the link was never shown connected.
    cli_ = cli({"run", "--send", kSendID, "--codec", "aac", "--server", address, "--input", input});
    ASSERT_NE(cli_, nullptr);
    ASSERT_TRUE(cli_->waitForLine(sendState(3), 60s)) << cli_->output() << cli_->errors();
    ASSERT_TRUE(fixture::waitUntil([&] { return log().find("Error opening input file audio=" + input) != std::string::npos; },
                                   30s))
        << log();
    EXPECT_FALSE(cli_->waitForLine(sendState(4), 1s)) << "FFmpeg never started: " << cli_->output();
    EXPECT_FALSE(cli_->waitForLine(sendState(2), 1s)) << "shown connected without a connection: " << cli_->output();
    for (const char* refused : {"Unrecognized option", "Option not found", "Error parsing options"})
      EXPECT_EQ(log().find(refused), std::string::npos) << log();
    for (const auto& line : linesOf(log())) {
      if (line.find("dshow") != std::string::npos || line.find("Error opening") != std::string::npos)
        std::printf("[ ffmpeg   ] %s\n", line.c_str());
    }
    expectCleanStop();
    EXPECT_EQ(relay_->errors().find("accepted publisher"), std::string::npos) << relay_->errors();
    return;
  }

  // A DirectShow that captures: the whole link, checked as the Opus one.
  playTone();
  ASSERT_FALSE(HasFatalFailure());
  cli_ = cli({"run", "--send", kSendID, "--codec", "aac", "--server", address, "--input", input});
  ASSERT_NE(cli_, nullptr);
  ASSERT_TRUE(cli_->waitForLine(sendState(2), 60s)) << cli_->output() << log();
  EXPECT_TRUE(relay_->waitForError(std::string("accepted publisher \"") + kSendID + "\"", 30s)) << relay_->errors();
  ASSERT_TRUE(fixture::waitUntil([&] { return events("stats").size() >= 8; }, 60s)) << cli_->output();
  const auto last = events("stats").back();
  EXPECT_EQ(fixture::jsonInt(last.text, "state"), 2) << log();
  EXPECT_GT(*fixture::jsonInt(last.text, "bytes"), 0);
  expectCleanStop();
  expectStream(finishRecording(), "aac", 1920);  // 1024 samples at 90 kHz
}

}  // namespace
