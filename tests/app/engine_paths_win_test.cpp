// Windows: an opus.dll, srt.dll or ffmpeg.exe planted in the current
// directory is never what the engine loads or runs. Before, a front that
// passed no runtime directory had the bare names looked up by the system,
// which takes the current directory into its search.
#include "app/engine.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/child_process.h"
#include "platform/process.h"
#include "support/event_counter.h"
#include "support/test_folder.h"
#include "transport/native_libraries.h"

namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

TEST(EnginePathsWindows, PlantedFilesInTheCurrentDirectoryAreNotUsed) {
  fixture::TempFolder planted;
  // Not libraries at all: had the system loaded these, the error would say
  // so ("not a valid application"), not name the runtime directory.
  for (const char* name : {"opus.dll", "srt.dll", "ffmpeg.exe"}) std::ofstream(planted.path() / name) << "plantado";
  const fs::path before = fs::current_path();
  fs::current_path(planted.path());

  fixture::EventCounter events;
  {
    app::Engine engine(app::EngineOptions{}, events);
    const fs::path runtime = engine.options().runtimeDir;
    EXPECT_TRUE(runtime.is_absolute()) << runtime;
    EXPECT_NE(runtime, planted.path());
    EXPECT_EQ(platform::ffmpegProgram(runtime), runtime / "ffmpeg.exe");
    // The FFmpeg it would run is the one beside the program: it starts and
    // answers, where the planted file is no program at all.
    platform::ChildSpec spec;
    spec.program = platform::ffmpegProgram(runtime);
    spec.args = {"-hide_banner", "-version"};
    auto ffmpeg = platform::ChildProcess::start(std::move(spec));
    EXPECT_TRUE(ffmpeg) << ffmpeg.error().text;
    if (ffmpeg) EXPECT_TRUE((*ffmpeg)->wait().success());

    const auto files = transport::nativeLibraryFiles(runtime);
    ASSERT_EQ(files.opus.size(), 1u);
    EXPECT_EQ(files.opus[0], utf8(runtime / "opus.dll"));
    EXPECT_EQ(files.srt[0], utf8(runtime / "srt.dll"));
    transport::NativeAudio native(files);
    auto loaded = native.load();
    if (loaded) {
      // A runtime folder beside the program holds real ones: those it is.
      EXPECT_EQ((*loaded)->opus.file(), utf8(runtime / "opus.dll"));
    } else {
      EXPECT_EQ(loaded.error().text.rfind(utf8(runtime), 0), 0u) << loaded.error().text;
    }
    EXPECT_EQ(GetModuleHandleW((planted.path() / L"opus.dll").c_str()), nullptr);
    native.close(transport::NativeLinks{});
  }
  fs::current_path(before);
}

}  // namespace
