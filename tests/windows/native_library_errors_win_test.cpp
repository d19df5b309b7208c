// What the native links report when opus.dll or srt.dll cannot serve, read
// through the real Windows loader: a library that is missing, a file that is
// not a library at all, and a real library without the functions asked for.
// The texts name the file and carry the system's own reason, which is
// checked against the system's text for the error the loader must give.
//
// The product's view of it: divadir-cli.exe beside a broken opus.dll keeps
// the send link retrying and writes the loader's text to the session log.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win_error.h"
#include "support/cli_lines.h"
#include "support/console_child.h"
#include "support/test_folder.h"
#include "transport/native_libraries.h"

namespace {

namespace fs = std::filesystem;
using testsupport::programFolder;
using namespace std::chrono_literals;
using transport::NativeAudio;

// The system's text for a loader error, with the file in place of "%1".
std::string reason(DWORD code, const std::string& file) {
  std::string text = platform::windowsErrorText(code);
  if (const auto at = text.find("%1"); at != std::string::npos) text.replace(at, 2, file);
  return text;
}

std::string utf8(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

class LoaderErrorTest : public fixture::FolderTest<> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    for (const char* f : {"opus.dll", "srt.dll"}) {
      if (!fs::exists(programFolder() / f))
        GTEST_SKIP() << f << " is not beside the runner (no runtime folder in this build: DIVADIR_RUNTIME_DIR)";
    }
  }

  // A folder of the test's own holding `opus` and `srt` under the product's names.
  fs::path folderWith(const fs::path& opus, const fs::path& srt, const std::string& name) {
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    if (!opus.empty()) fs::copy_file(opus, d / "opus.dll");
    if (!srt.empty()) fs::copy_file(srt, d / "srt.dll");
    return d;
  }

  fs::path textFile() {
    const fs::path p = dir_ / "texto.txt";
    if (!fs::exists(p)) std::ofstream(p, std::ios::binary) << "isto não é uma biblioteca\n";
    return p;
  }
};

TEST_F(LoaderErrorTest, TextsNameTheFileAndTheSystemsReason) {
  const fs::path realOpus = programFolder() / "opus.dll";
  const fs::path realSrt = programFolder() / "srt.dll";
  struct Case {
    const char* what;
    fs::path opus, srt;  // copied in; empty: left out
    const char* file;    // the library the text names
    const char* missingExport;  // or nullptr for a load error
    DWORD code;          // the loader's error
  };
  const Case cases[] = {
      {"opus.dll missing", {}, realSrt, "opus.dll", nullptr, ERROR_MOD_NOT_FOUND},
      {"srt.dll missing", realOpus, {}, "srt.dll", nullptr, ERROR_MOD_NOT_FOUND},
      {"opus.dll is a text file", textFile(), realSrt, "opus.dll", nullptr, ERROR_BAD_EXE_FORMAT},
      {"srt.dll is a text file", realOpus, textFile(), "srt.dll", nullptr, ERROR_BAD_EXE_FORMAT},
      {"opus.dll is libsrt", realSrt, realSrt, "opus.dll", "opus_encoder_create", ERROR_PROC_NOT_FOUND},
      {"srt.dll is libopus", realOpus, realOpus, "srt.dll", "srt_create_socket", ERROR_PROC_NOT_FOUND},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder per case: a library that loaded stays loaded, and so
    // undeletable, until the fixture goes.
    const fs::path d = folderWith(c.opus, c.srt, "case" + std::to_string(n++));
    NativeAudio audio(transport::nativeLibraryFiles(d));
    auto r = audio.load();
    ASSERT_FALSE(r);
    std::string expected = utf8(d / c.file) + ": ";
    if (c.missingExport) expected += std::string(c.missingExport) + ": ";
    expected += reason(c.code, utf8(d / c.file));
    EXPECT_EQ(r.error().text.find("%1"), std::string::npos);
    EXPECT_EQ(r.error().text, expected);
    std::printf("[ text     ] %s: %s\n", c.what, r.error().text.c_str());
    // Kept for the rest of the process, never retried.
    auto again = audio.load();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), r.error());
    EXPECT_EQ(audio.state(), NativeAudio::State::failed);
    // Once libopus loaded it stays, whatever failed after it.
    EXPECT_EQ(audio.holdsOpus(), std::string(c.file) == "srt.dll" || c.missingExport != nullptr);
  }
}

// divadir-cli.exe in a folder of its own with a text file for opus.dll: the
// send link fails and retries, and the session log says why in the loader's
// words; Ctrl-C still ends it cleanly.
TEST_F(LoaderErrorTest, CliLogsTheLoadersReasonAndKeepsRetrying) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(programFolder() / "divadir-cli.exe", bin / "divadir-cli.exe");
  fs::copy_file(textFile(), bin / "opus.dll");
  fs::copy_file(programFolder() / "srt.dll", bin / "srt.dll");
  const fs::path appData = dir_ / "appdata";

  // No relay needed: the libraries are loaded before any connection.
  auto cli = testsupport::ConsoleChild::start({.program = bin / L"divadir-cli.exe",
                                              .args = {"run", "--send", "estudio", "--codec", "opus", "--server", "127.0.0.93"},
                                              .workDir = bin,
                                              .env = {{L"LOCALAPPDATA", appData.native()}}});
  ASSERT_TRUE(cli) << cli.error().text;
  const std::string failed = "{\"event\":\"state\",\"link\":\"send\",\"state\":3,";
  ASSERT_TRUE((*cli)->waitForLine(failed, 60s)) << (*cli)->output() << (*cli)->errors();
  // The library is loaded by its full path in the program's folder, and the
  // loader's words name that path.
  const std::string dll = utf8(bin / "opus.dll");
  const std::string logged = "Envio Opus nativo: " + dll + ": " + reason(ERROR_BAD_EXE_FORMAT, dll);
  // Every retry fails the same way: the load result is kept.
  ASSERT_TRUE(fixture::waitUntil(
      [&] { return fixture::countOf(fixture::readFile(fixture::cliLogFile(appData)), logged) >= 2; }, 60s))
      << fixture::readFile(fixture::cliLogFile(appData));

  ASSERT_TRUE((*cli)->interrupt());
  const auto code = (*cli)->waitForExit(30s);
  ASSERT_TRUE(code) << "divadir-cli.exe did not end after Ctrl-C";
  EXPECT_EQ(*code, 0u) << (*cli)->errors();
  const auto lines = (*cli)->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(fixture::jsonInt(lines.back().text, "state"), 0) << lines.back().text;
}

}  // namespace
