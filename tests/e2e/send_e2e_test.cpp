// The native Opus send link end to end, as an operator without a desktop
// runs it: divadir-cli captures a null sink's monitor from a private
// PulseAudio daemon while a tone plays into the sink, and publishes through
// the relay of tools/audio-server; FFmpeg, a reader we did not write, decodes
// what the relay hands out. The CLI's JSON lines show the send state, the
// send meter and the byte counter; its session log goes to a temporary
// LOCALAPPDATA.
//
// Each test has its own loopback address (127.0.0.70 to .77), and each
// that plays a tone its own null sink.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "core/config.h"
#include "support/cli_fixture.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"
#include "support/tone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::ChildProcess;
using Event = fixture::OutputLine;

constexpr double kToneHz = 1000.0;
constexpr double kTonePeakDbfs = -12.0;
constexpr const char* kSendID = "estudio";

class SendE2ETest : public fixture::CliTest {
 protected:
  fs::path configDir() const { return logFile().parent_path(); }

  // A null sink of the test's own (tests running side by side share the
  // sound server) with the tone playing into it; returns its monitor's
  // entry in the input list, as the CLI's --input takes it.
  std::string playToneInto(const std::string& sink) {
    return pulse::playIntoOwnSink(sink, tone::sineSamples(kToneHz, kTonePeakDbfs, tone::kSampleRate), tone_);
  }


  // divadir-cli with LOCALAPPDATA pointing into the test's folder.
  std::unique_ptr<ChildProcess> runCli(const std::vector<std::string>& args) {
    auto p = fixture::startCli(appData(), args);
    EXPECT_TRUE(p) << p.error().text;
    return p ? std::move(*p) : nullptr;
  }

  // Opus named on the command line: a fresh installation's saved codec (no
  // config.ini) is AAC, and the runner keeps to the saved settings.
  void startSend(const std::string& address, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run", "--send", kSendID, "--codec", "opus", "--server", address};
    args.insert(args.end(), extra.begin(), extra.end());
    cli_ = runCli(args);
    ASSERT_NE(cli_, nullptr);
  }

  // The CLI's JSON lines of one kind ("state" or "stats"), from line `from` on.
  std::vector<Event> events(const std::string& kind, std::size_t from = 0) const {
    return fixture::eventLines(*cli_, kind, from);
  }

  // Index just past the first state line with state `s` at or after `from`.
  std::optional<std::size_t> waitForState(int s, std::chrono::milliseconds timeout, std::size_t from = 0) {
    const std::string tag = "{\"event\":\"state\",\"link\":\"send\",\"state\":" + std::to_string(s) + ",";
    if (!cli_->waitForLine(tag, timeout, from)) return std::nullopt;
    const auto lines = cli_->lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].text.find(tag) == 0) return i + 1;
    }
    return std::nullopt;
  }

  struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };

  // A run refused before anything starts: the message, exit code 2, and
  // not one JSON line.
  void expectRefused(const RefusalCase& c) {
    SCOPED_TRACE(c.name);
    auto p = runCli(c.args);
    ASSERT_NE(p, nullptr);
    const auto st = p->waitForExit(30s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited && st->code == 2) << st->describe() << "\n" << p->output();
    p->stop();
    EXPECT_NE(p->output().find(c.message), std::string::npos) << p->output();
    EXPECT_EQ(p->output().find("{\"event\""), std::string::npos) << "nothing may have started";
  }

  // Stops the CLI with `sig` as "Parar" would: it exits 0 and its last
  // state line says 0.
  void expectCleanStop(int sig) {
    ASSERT_TRUE(cli_->signal(sig));
    const auto st = cli_->waitForExit(30s);
    ASSERT_TRUE(st) << "divadir-cli did not end after signal " << sig;
    EXPECT_TRUE(st->cleanExit()) << st->describe() << "\n" << cli_->output();
    cli_->stop();  // collects the rest of its output
    const auto states = events("state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(fixture::jsonInt(states.back().text, "state"), 0) << states.back().text;
  }

  // Reads `seconds` of the link with FFmpeg; the samples, or empty.
  std::vector<int16_t> readWithFFmpeg(const std::string& address, double seconds) {
    const fs::path out = dir_ / "reader.raw";
    std::error_code ec;
    fs::remove(out, ec);
    const std::string url = "srt://" + address + ":8890?streamid=read:" + std::string(kSendID) +
                            "&mode=caller&transtype=live";
    auto p = ChildProcess::start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", url, "-t",
                                  std::to_string(seconds), "-f", "s16le", "-ac", "1", "-ar", "48000", "-y",
                                  out.string()},
                                 {.name = "ffmpeg reader"});
    EXPECT_TRUE(p) << p.error().text;
    if (!p) return {};
    const auto st = (*p)->waitForExit(std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + 45s);
    EXPECT_TRUE(st && st->cleanExit()) << (st ? st->describe() : "still running") << "\n" << (*p)->output();
    auto samples = tone::readRawPCM(out);
    return samples ? *samples : std::vector<int16_t>{};
  }
};

struct BitrateCase {
  const char* address;
  const char* sink;
  int kbps;
  bool passArgument;  // false: the default
};

void PrintTo(const BitrateCase& c, std::ostream* os) { *os << c.kbps << " kbit/s on " << c.address; }

class SendToneTest : public SendE2ETest, public ::testing::WithParamInterface<BitrateCase> {};

// A tone goes in, an independent decoder hears the same tone at the same
// level; the meter reads the tone's level and the counter grows by the
// Opus bit rate. SIGINT stops the link like "Parar".
TEST_P(SendToneTest, ReaderDecodesTheTone) {
  const BitrateCase c = GetParam();
  startRelay(c.address);
  const std::string input = playToneInto(c.sink);
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> extra = {"--input", input};
  if (c.passArgument) extra.insert(extra.end(), {"--bitrate", std::to_string(c.kbps)});
  startSend(c.address, extra);
  const auto connected = waitForState(2, 30s);
  ASSERT_TRUE(connected) << cli_->output();
  EXPECT_TRUE(relay_->waitForLine("accepted publisher \"estudio\"", 10s)) << relay_->output();

  const auto samples = readWithFFmpeg(c.address, 4.0);
  const auto mid = tone::window(samples, 1.0, 3.0);
  ASSERT_GE(mid.size(), static_cast<std::size_t>(2.5 * tone::kSampleRate)) << samples.size() << " samples";
  const double hz = tone::medianFrequency(mid);
  const double rms = tone::rmsDbfs(mid);
  EXPECT_NEAR(hz, kToneHz, 1.0);
  EXPECT_NEAR(rms, tone::sineRmsDbfs(kTonePeakDbfs), 1.0);
  std::printf("[ measured ] %d kbit/s: decoded %.3f Hz at %.2f dBFS RMS (played %.2f)\n", c.kbps, hz, rms,
              tone::sineRmsDbfs(kTonePeakDbfs));

  // Stats once a second; the first may cover the start-up, so rates are
  // taken between the second and the last.
  ASSERT_TRUE(fixture::waitUntil([&] { return events("stats", *connected).size() >= 6; }, 30s)) << cli_->output();
  const auto stats = events("stats", *connected);
  const Event& from = stats[1];
  const Event& to = stats.back();
  const double seconds = std::chrono::duration<double>(to.at - from.at).count();
  const double bytesPerSecond =
      static_cast<double>(*fixture::jsonInt(to.text, "bytes") - *fixture::jsonInt(from.text, "bytes")) / seconds;
  EXPECT_NEAR(bytesPerSecond, c.kbps * 1000.0 / 8.0, c.kbps * 1000.0 / 8.0 * 0.1) << from.text << "\n" << to.text;

  const long long meter = *fixture::jsonInt(to.text, "rms");
  EXPECT_EQ(fixture::jsonInt(to.text, "state"), 2);
  EXPECT_NEAR(static_cast<double>(meter), fixture::meterLevel(tone::sineRmsDbfs(kTonePeakDbfs)),
              fixture::kMeterLevelPerDb)
      << to.text;
  std::printf("[ measured ] %d kbit/s: %.0f bytes/s over %.1f s, send meter rms %lld (tone %.1f)\n", c.kbps,
              bytesPerSecond, seconds, meter, fixture::meterLevel(tone::sineRmsDbfs(kTonePeakDbfs)));

  expectCleanStop(SIGINT);
  EXPECT_EQ(fixture::countOf(fixture::readFile(logFile()), "Envio Opus nativo"), 0u) << fixture::readFile(logFile());
  EXPECT_TRUE(relay_->waitForLine("closed publisher \"estudio\"", 10s)) << relay_->output();
}

INSTANTIATE_TEST_SUITE_P(Bitrates, SendToneTest,
                         ::testing::Values(BitrateCase{"127.0.0.70", "sonvale_send70", 96, false},
                                           BitrateCase{"127.0.0.71", "sonvale_send71", 64, true}),
                         [](const auto& info) { return "kbps" + std::to_string(info.param.kbps); });

// Seconds since the epoch of a session header "[YYYY-MM-DDTHH:MM:SS…]"; the
// offset is the same for every header of one run, so it is left out.
std::optional<std::time_t> headerTime(const std::string& line) {
  std::tm tm{};
  if (line.size() < 21 || line[0] != '[') return std::nullopt;
  if (std::sscanf(line.c_str(), "[%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return timegm(&tm);
}

// No audio server: every attempt fails to connect, is logged once under a
// header of its own and shows the failed state; attempts follow each other
// after the connect time-out (1.5 s) plus the retry pause.
TEST_F(SendE2ETest, NoServerRetriesAndLogsEachAttempt) {
  startSend("127.0.0.72");
  ASSERT_FALSE(HasFatalFailure());
  const std::string failure = "Envio Opus nativo: falha ao conectar o link de áudio\n";
  ASSERT_TRUE(fixture::waitUntil([&] { return fixture::countOf(fixture::readFile(logFile()), failure) >= 4; }, 60s))
      << fixture::readFile(logFile()) << cli_->output();
  expectCleanStop(SIGTERM);

  // The log: header, failure, header, failure, …
  std::ifstream in(logFile());
  std::vector<std::time_t> attempts;
  std::string line;
  bool expectFailure = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.find("] --- sessão ---") != std::string::npos) {
      EXPECT_FALSE(expectFailure) << "a header without its entry";
      const auto t = headerTime(line);
      ASSERT_TRUE(t) << line;
      attempts.push_back(*t);
      expectFailure = true;
    } else {
      EXPECT_TRUE(expectFailure) << "an entry without its header: " << line;
      EXPECT_EQ(line + "\n", failure);
      expectFailure = false;
    }
  }
  ASSERT_GE(attempts.size(), 4u);
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    const auto gap = attempts[i] - attempts[i - 1];
    // 3 s apart, read from whole-second stamps, on a machine that may be busy.
    EXPECT_GE(gap, 2) << "attempt " << i;
    EXPECT_LE(gap, 8) << "attempt " << i;
  }
  const double mean = static_cast<double>(attempts.back() - attempts.front()) / (attempts.size() - 1);
  EXPECT_GE(mean, 2.5);
  EXPECT_LE(mean, 6.0);
  std::printf("[ measured ] %zu attempts, %.2f s apart on average\n", attempts.size(), mean);

  // The window saw connecting and failed in turn, never connected.
  const auto states = events("state");
  int previous = -1;
  for (std::size_t i = 0; i + 1 < states.size(); ++i) {
    const int s = static_cast<int>(*fixture::jsonInt(states[i].text, "state"));
    EXPECT_NE(s, 2) << states[i].text;
    if (previous == 1) {
      EXPECT_EQ(s, 3) << states[i].text;
    } else if (previous == 3) {
      EXPECT_EQ(s, 1) << states[i].text;
    }
    previous = s;
  }
}

// The relay freezes while the link sends: the attempt fails (the send times
// out, or the connection is found broken) and the link keeps retrying; once
// the relay runs again the link comes back by itself and a reader hears the
// tone again.
TEST_F(SendE2ETest, LinkComesBackAfterTheRelayStalls) {
  startRelay("127.0.0.73");
  const std::string input = playToneInto("sonvale_send73");
  ASSERT_FALSE(HasFailure());
  startSend("127.0.0.73", {"--input", input});
  const auto connected = waitForState(2, 30s);
  ASSERT_TRUE(connected) << cli_->output();

  ASSERT_TRUE(relay_->pause());
  const auto failed = waitForState(3, 60s, *connected);
  const std::string log = fixture::readFile(logFile());
  ASSERT_TRUE(failed) << cli_->output() << log;
  EXPECT_TRUE(log.find("Envio Opus nativo: falha no envio de áudio\n") != std::string::npos ||
              log.find("Envio Opus nativo: falha ao conectar o link de áudio\n") != std::string::npos)
      << log;
  ASSERT_TRUE(relay_->resume());

  const auto back = waitForState(2, 60s, *failed);
  ASSERT_TRUE(back) << cli_->output() << fixture::readFile(logFile()) << relay_->output();
  const auto samples = readWithFFmpeg("127.0.0.73", 2.0);
  const auto mid = tone::window(samples, 0.5, 1.5);
  ASSERT_GE(mid.size(), static_cast<std::size_t>(tone::kSampleRate)) << samples.size() << " samples";
  EXPECT_NEAR(tone::medianFrequency(mid), kToneHz, 1.0);
  EXPECT_NEAR(tone::rmsDbfs(mid), tone::sineRmsDbfs(kTonePeakDbfs), 1.0);

  expectCleanStop(SIGTERM);
}

// Arguments the settings window would refuse, and an input no device
// matches: the Portuguese message and exit code 2, before anything runs.
TEST_F(SendE2ETest, RefusesInvalidArguments) {
  const std::string badID = "Use até 100 letras, números, ponto, hífen ou _ nos Stream IDs.";
  const RefusalCase cases[] = {
      {"blank inside the ID", {"run", "--send", "a b"}, badID},
      {"101 characters", {"run", "--send", std::string(101, 'x')}, badID},
      {"not ASCII", {"run", "--send", "ção"}, badID},
      {"unknown input", {"run", "--send", kSendID, "--input", "Nada [entrada 9]"},
       "entrada de áudio não encontrada: Nada [entrada 9]"},
      {"bit rate", {"run", "--send", kSendID, "--bitrate", "100"},
       "Use uma taxa de 32, 64, 96, 128, 192 ou 256 kbps."},
      {"latency", {"run", "--send", kSendID, "--latency", "0"}, "Digite uma latência de 1 a 10000 ms."},
  };
  for (const RefusalCase& c : cases) expectRefused(c);

  // 100 characters are fine: the link starts (and, with no server at this
  // address, retries until stopped).
  cli_ = runCli({"run", "--send", std::string(100, 'x'), "--server", "127.0.0.74"});
  ASSERT_NE(cli_, nullptr);
  ASSERT_TRUE(waitForState(1, 30s)) << cli_->output();
  expectCleanStop(SIGINT);
}

// Command lines the runner cannot use: the usage text or the program's
// message, exit code 2, and not one JSON line.
TEST_F(SendE2ETest, RefusesCommandLinesItCannotUse) {
  const std::string usage = "uso: divadir-cli run [--server HOST] [--send ID]";
  const RefusalCase cases[] = {
      {"no command", {}, usage},
      {"unknown command", {"enviar"}, usage},
      {"run without a link", {"run", "--server", "127.0.0.76"}, usage},
      {"unknown option", {"run", "--send", kSendID, "--volume", "3"}, usage},
      {"option without its value", {"run", "--send"}, usage},
      {"output of a link not asked for", {"run", "--send", kSendID, "--output2", "x"}, usage},
      {"codec", {"run", "--send", kSendID, "--codec", "mp3"}, "Use o codec opus ou aac."},
      {"latency with letters", {"run", "--send", kSendID, "--latency", "12a"},
       "Digite uma latência de 1 a 10000 ms."},
      {"blank ID", {"run", "--send", "  "}, "Use até 100 letras, números, ponto, hífen ou _ nos Stream IDs."},
  };
  for (const RefusalCase& c : cases) expectRefused(c);
}

// The JSON lines exactly, from the first state line to the lines a stop
// prints: every state line with its text (a failure's with its cause),
// stats lines once a second, and at the end one stats line with the count
// as the link leaves it and 0 kb/s, then state 0 "Parado".
TEST_F(SendE2ETest, JsonLinesFromStartToStop) {
  startSend("127.0.0.77");  // nothing listens here: each attempt fails
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(waitForState(3, 30s)) << cli_->output();
  ASSERT_TRUE(fixture::waitUntil([&] { return events("stats").size() >= 2; }, 30s)) << cli_->output();
  expectCleanStop(SIGTERM);

  std::vector<std::string> json;
  for (const auto& l : cli_->lines()) {
    if (l.text.starts_with("{")) json.push_back(l.text);
  }
  ASSERT_GE(json.size(), 4u) << cli_->output();
  const std::string failed = "Falha ao conectar, entre em contato com o suporte.";
  const std::string stateLines[] = {
      R"({"event":"state","link":"send","state":0,"text":"Parado"})",
      R"({"event":"state","link":"send","state":1,"text":"Conectando..."})",
      // A failed attempt's line names its cause after the text.
      R"({"event":"state","link":"send","state":3,"text":")" + failed +
          R"(","error":"falha ao conectar o link de áudio"})",
  };
  const std::regex stats(
      R"(\{"event":"stats","link":"send","state":[013],"rms":0,"peak":0,"bytes":0,"kbps":0\.0,"overruns":0\})");
  for (std::size_t i = 0; i < json.size(); ++i) {
    const bool known = std::find(std::begin(stateLines), std::end(stateLines), json[i]) != std::end(stateLines) ||
                       std::regex_match(json[i], stats);
    EXPECT_TRUE(known) << "line " << i << ": " << json[i];
  }
  EXPECT_EQ(json[json.size() - 2],
            R"({"event":"stats","link":"send","state":0,"rms":0,"peak":0,"bytes":0,"kbps":0.0,"overruns":0})");
  EXPECT_EQ(json.back(), stateLines[0]);
  // Each attempt is logged after a session header of its own.
  EXPECT_GE(fixture::countOf(fixture::readFile(logFile()),
                             "--- sessão ---\nEnvio Opus nativo: falha ao conectar o link de áudio\n"),
            1u)
      << fixture::readFile(logFile());
}

// A send ID equal to a saved receive ID is refused as in the window, and
// the saved receive ID stays.
TEST_F(SendE2ETest, RefusesASendIDUsedForReceiving) {
  core::config saved;
  saved.id(core::LinkId::receive2) = kSendID;
  saved.id(core::LinkId::send) = "outro";
  core::writeConfigFile(configDir() / "config.ini", saved);

  auto p = runCli({"run", "--send", kSendID, "--server", "127.0.0.75"});
  ASSERT_NE(p, nullptr);
  const auto st = p->waitForExit(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited && st->code == 2) << st->describe() << "\n" << p->output();
  p->stop();
  EXPECT_NE(p->output().find("Use IDs diferentes para envio e retorno."), std::string::npos) << p->output();
  const core::config after = core::readConfigFile(configDir() / "config.ini");
  EXPECT_EQ(after.id(core::LinkId::receive2), kSendID);
  EXPECT_EQ(after.id(core::LinkId::send), "outro");
}

TEST_F(SendE2ETest, DevicesListsTheInputs) {
  auto p = runCli({"devices"});
  ASSERT_NE(p, nullptr);
  const auto st = p->waitForExit(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->cleanExit()) << st->describe();
  p->stop();
  const std::string out = p->output();
  EXPECT_NE(out.find("  Padrão do sistema\n"), std::string::npos) << out;
  for (const char* sink : pulse::kTestSinks) {
    EXPECT_NE(out.find("  " + pulse::monitorName(sink) + " [entrada "), std::string::npos) << out;
  }
}

}  // namespace
