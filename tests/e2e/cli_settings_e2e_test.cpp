// What divadir-cli leaves in config.ini: the window's settings saved by the
// operator stay as they were unless the command line gives a value in their
// place, and a run that is refused writes nothing at all. Also the lists
// `devices` prints, and where the runner looks for FFmpeg.
//
// Loopback addresses 127.0.0.120 to .123 are this file's; nothing listens on
// them, so the links started here retry until the runner is stopped.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "support/cli_fixture.h"
#include "support/pulse_fixture.h"
#include "support/test_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::ChildProcess;

class CliSettingsTest : public fixture::CliTest {
 protected:
  fs::path configFile() const { return appData() / "Sonvale" / "DIVadir" / "config.ini"; }

  // What an operator saved in the window.
  core::config saveOperatorSettings() {
    core::config c;
    c.Codec = "aac";
    c.Bitrate = 192;
    c.LatencyMS = 1000;
    c.Input = "Mesa de som USB";
    c.output(core::LinkId::receive1) = "Fone do estúdio";
    c.output(core::LinkId::receive2) = "Caixas";
    c.id(core::LinkId::send) = "ida";
    c.id(core::LinkId::receive1) = "volta";
    c.id(core::LinkId::receive2) = "volta2";
    c.autoStart(core::LinkId::send) = true;
    c.AutoConnect = true;
    core::writeConfigFile(configFile(), c);
    return core::readConfigFile(configFile());
  }

  // Runs until the first state line of `link` with state `s`, then stops
  // it as "Parar" would.
  void runUntilState(const std::vector<std::string>& args, const std::string& link, int s) {
    auto p = fixture::startCli(appData(), args);
    ASSERT_TRUE(p) << p.error().text;
    cli_ = std::move(*p);
    const std::string tag =
        "{\"event\":\"state\",\"link\":\"" + link + "\",\"state\":" + std::to_string(s) + ",";
    ASSERT_TRUE(cli_->waitForLine(tag, 30s)) << cli_->output();
    ASSERT_TRUE(cli_->signal(SIGINT));
    const auto st = cli_->waitForExit(30s);
    ASSERT_TRUE(st && st->cleanExit()) << (st ? st->describe() : "still running") << "\n" << cli_->output();
    cli_->stop();
  }

  // A run that must be refused: exit code 2 and the message.
  void expectRefused(const std::vector<std::string>& args, const std::string& message) {
    auto p = fixture::startCli(appData(), args);
    ASSERT_TRUE(p) << p.error().text;
    const auto st = (*p)->waitForExit(30s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited && st->code == 2) << st->describe() << "\n" << (*p)->output();
    (*p)->stop();
    EXPECT_NE((*p)->output().find(message), std::string::npos) << (*p)->output();
  }
};

// A receive-only run changes nothing of the send link's settings (codec,
// bit rate, input) nor the latency, the other link or the switches; what it
// was given (the receive ID) is saved as the window would save it.
TEST_F(CliSettingsTest, ARunKeepsEverySettingItWasNotGiven) {
  const core::config saved = saveOperatorSettings();
  runUntilState({"run", "--server", "127.0.0.120", "--receive1", "outro"}, "receive1", 1);
  ASSERT_FALSE(HasFatalFailure());
  core::config want = saved;
  want.id(core::LinkId::receive1) = "outro";
  EXPECT_EQ(core::readConfigFile(configFile()), want) << fixture::readFile(configFile());

  // A send run with only the ID given keeps the saved codec, bit rate and
  // latency; what it is given is saved.
  runUntilState({"run", "--server", "127.0.0.120", "--send", "ida2", "--codec", "opus", "--input",
                 "Padrão do sistema"},
                "send", 3);
  ASSERT_FALSE(HasFatalFailure());
  want.id(core::LinkId::send) = "ida2";
  want.Codec = "opus";
  want.Input = "Padrão do sistema";
  EXPECT_EQ(core::readConfigFile(configFile()), want) << fixture::readFile(configFile());
  // The saved latency and bit rate were the run's: 1000 ms reaches the log
  // of the native send only through its behaviour, so the file must still
  // say them after a save.
  EXPECT_EQ(core::readConfigFile(configFile()).LatencyMS, 1000);
  EXPECT_EQ(core::readConfigFile(configFile()).Bitrate, 192);
}

// A run that the window would refuse writes nothing, not even for the
// links that passed their checks before the refused one.
TEST_F(CliSettingsTest, ARefusedRunWritesNothing) {
  saveOperatorSettings();
  const std::string before = fixture::readFile(configFile());
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      // Receive link 1 passes, the send ID equals the saved receive ID 2.
      {"send ID of a receive link",
       {"run", "--server", "127.0.0.121", "--receive1", "novo", "--send", "volta2", "--codec", "opus", "--input",
        "Padrão do sistema"},
       "Use IDs diferentes para envio e retorno."},
      {"unknown output", {"run", "--server", "127.0.0.121", "--receive1", "novo", "--output1", "nao_existe"},
       "Saída de áudio não encontrada: nao_existe"},
      {"unknown input",
       {"run", "--server", "127.0.0.121", "--send", "novo", "--codec", "opus", "--input", "Nada [entrada 9]"},
       "entrada de áudio não encontrada: Nada [entrada 9]"},
      {"server with a query of its own",
       {"run", "--server", "127.0.0.1:8890?streamid=publish:outro&x=", "--send", "novo", "--codec", "aac"},
       core::kInvalidServerHostText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(c.args, c.message);
    EXPECT_EQ(fixture::readFile(configFile()), before);
  }
}

// `devices` lists the output list as the window shows it, after the two
// input lists: "Padrão do sistema", then every output in device order.
TEST_F(CliSettingsTest, DevicesListsTheOutputsToo) {
  auto p = fixture::startCli(appData(), {"devices"});
  ASSERT_TRUE(p) << p.error().text;
  const auto st = (*p)->waitForExit(30s);
  ASSERT_TRUE(st && st->cleanExit());
  (*p)->stop();
  const std::string out = (*p)->output();
  const auto outputs = out.find("Saídas:\n  Padrão do sistema\n");
  ASSERT_NE(outputs, std::string::npos) << out;
  EXPECT_GT(outputs, out.find("Entradas (aac):\n")) << out;
  std::size_t last = outputs;
  for (const char* sink : pulse::kTestSinks) {
    const auto at = out.find(std::string("\n  ") + sink + "\n", outputs);
    EXPECT_NE(at, std::string::npos) << sink << "\n" << out;
    EXPECT_GT(at, last) << "device order";
    last = at;
  }
}

// FFmpeg is never found through the current directory: with "." first in
// PATH and an "ffmpeg" planted there, the runner still runs the system's
// (found through PATH's absolute entries) and the planted one never runs.
TEST_F(CliSettingsTest, APlantedFFmpegInTheCurrentFolderIsNotRun) {
  const fs::path planted = dir_ / "plantado";
  fs::create_directories(planted);
  const fs::path marker = dir_ / "plantado-rodou";
  {
    std::ofstream script(planted / "ffmpeg");
    script << "#!/bin/sh\ntouch '" << marker.string() << "'\nexit 1\n";
  }
  fs::permissions(planted / "ffmpeg", fs::perms::owner_all);

  const char* path = std::getenv("PATH");
  auto p = ChildProcess::start({"/usr/bin/env", "-C", planted.string(),
                                "PATH=.:" + std::string(path ? path : "/usr/bin:/bin"),
                                "LOCALAPPDATA=" + appData().string(), fixture::cliBinary(), "devices"},
                               {.name = "divadir-cli devices", .captureStdout = true});
  ASSERT_TRUE(p) << p.error().text;
  const auto st = (*p)->waitForExit(30s);
  ASSERT_TRUE(st && st->cleanExit()) << (*p)->output();
  (*p)->stop();
  EXPECT_FALSE(fs::exists(marker)) << "the planted ffmpeg ran";
  // The system's FFmpeg did answer: its PulseAudio sources are listed.
  EXPECT_NE((*p)->output().find(std::string("  ") + pulse::kSinkA + ".monitor\n"), std::string::npos)
      << (*p)->output();
}

}  // namespace
