// divadir-cli as a child process of a test, and reading its JSON lines.
//
// The CLI runs as one installation: LOCALAPPDATA points at a folder of the
// test's, so its configuration and session log land there and nowhere else.
//
//   auto cli = fixture::startCli(dir_ / "appdata", {"run", "--send", "estudio", "--server", address});
//   ASSERT_TRUE(cli) << cli.error().text;
//   ASSERT_TRUE((*cli)->waitForLine(fixture::eventTag("state"), 60s));
//   for (const auto& line : fixture::eventLines(**cli, "stats")) ... fixture::jsonNumber(line.text, "kbps") ...
//   fixture::readFile(fixture::cliLogFile(dir_ / "appdata"));
//
// Linux only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/cli_lines.h"
#include "support/pulse_fixture.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"

namespace fixture {

// Starts `program` with `args` and LOCALAPPDATA=`localAppData`; its stdout
// (the JSON lines) and stderr are captured.
base::Result<std::unique_ptr<ChildProcess>> startWithAppData(const std::string& program,
                                                             const std::filesystem::path& localAppData,
                                                             const std::vector<std::string>& args, std::string name);

// Inline: DIVADIR_BINARY_DIR is defined for the test programs, not for the
// support library.
#ifdef DIVADIR_BINARY_DIR
// Path of divadir-cli in this build.
inline std::string cliBinary() { return std::string(DIVADIR_BINARY_DIR) + "/bin/divadir-cli"; }

// divadir-cli started as above.
inline base::Result<std::unique_ptr<ChildProcess>> startCli(const std::filesystem::path& localAppData,
                                                            const std::vector<std::string>& args,
                                                            std::string name = "divadir-cli") {
  return startWithAppData(cliBinary(), localAppData, args, std::move(name));
}
#endif

// The CLI's JSON lines of one kind ("state", "stats", ...), from line `from` on.
std::vector<OutputLine> eventLines(const ChildProcess& cli, std::string_view kind, std::size_t from = 0);

// A test around divadir-cli on a private PulseAudio server: a folder of its
// own, a relay, a null sink with a tone in it, and the CLI. TearDown stops
// the CLI first, then the relay and the tone, then removes the folder; a
// derived TearDown releases its own pieces and then calls this one.
class CliTest : public FolderTest<pulse::PulseTest> {
 protected:
  void TearDown() override {
    cli_.reset();
    relay_.reset();
    tone_.reset();
    FolderTest::TearDown();
  }

  // LOCALAPPDATA of the test's one installation, and its session log.
  std::filesystem::path appData() const { return dir_ / "appdata"; }
  std::filesystem::path logFile() const { return cliLogFile(appData()); }

  void startRelay(const std::string& address) {
    auto r = RelayProcess::start({.address = address});
    ASSERT_TRUE(r) << r.error().text;
    relay_ = std::move(*r);
  }

  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<pulse::ToneSink> tone_;
  std::unique_ptr<ChildProcess> cli_;
};

}  // namespace fixture
