// The AAC input scan on Linux with the real FFmpeg and a private PulseAudio
// server, and the listing's 6-second limit.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "audio/device_catalog.h"
#include "platform/child_process.h"
#include "platform/paths.h"
#include "support/event_counter.h"
#include "support/pulse_fixture.h"
#include "support/test_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test builds its own catalog over the fixture's poster and drivers and runs an "aac" scan,
// which returns only when the listing has ended or been killed. The results can therefore be read
// straight afterwards, from the catalog's names, the poster's count or the log in the test's
// folder.
class AacInputScanTest : public fixture::FolderTest<pulse::PulseTest> {
 protected:
  std::string log() const { return fixture::readFile(dir_ / "divadir.log"); }

  fixture::EventCounter poster_;
  std::unique_ptr<audio::WaveInDriver> waveIn_ = audio::systemWaveIn();
  std::unique_ptr<audio::WaveOutDriver> waveOut_ = audio::systemWaveOut();
};

TEST_F(AacInputScanTest, ListsThePulseSourcesByTheNamesFFmpegTakes) {
  audio::DeviceCatalog catalog(poster_, *waveIn_, *waveOut_, platform::ffmpegProgram({}), dir_);
  catalog.scanInputDevices("aac");
  const auto names = catalog.scannedInputs();
  // PulseAudio gives each sink a ".monitor" source, so the test sinks serve as inputs without a
  // microphone.
  for (const char* sink : pulse::kTestSinks) {
    const std::string source = std::string(sink) + ".monitor";
    EXPECT_NE(std::find(names.begin(), names.end(), source), names.end()) << source;
  }
  EXPECT_EQ(poster_.inputs.load(), 1);
  EXPECT_EQ(log(), "") << "names were found: nothing to log";
}

TEST_F(AacInputScanTest, AListingThatHangsIsKilledAtTheDeadlineAndLogged) {
  const fs::path script = dir_ / "ffmpeg";
  {
    // The block closes the file before it is run: the text is flushed, and Linux can refuse to
    // execute a file still open for writing.
    std::ofstream out(script);
    // exec makes the sleeper the killed process itself, leaving no child holding the output open.
    out << "#!/bin/sh\necho 'listing devices'\nexec sleep 60\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);

  audio::DeviceCatalog catalog(poster_, *waveIn_, *waveOut_, platform::ffmpegProgram(dir_), dir_);
  const auto before = std::chrono::steady_clock::now();
  catalog.scanInputDevices("aac");
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(catalog.scannedInputs().empty());
  EXPECT_NE(log().find("Falha ao listar entradas: killed; timeout=true\nlisting devices\n\n"), std::string::npos)
      << log();
}

}  // namespace
