// Where the engine looks for FFmpeg and the native libraries: always by a
// full path in its runtime directory, which it makes absolute (the program's
// own folder when none is given), so the current directory never chooses
// a program or a library.
#include "app/engine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/child_process.h"
#include "platform/process.h"
#include "support/event_counter.h"
#include "support/test_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(EnginePaths, TheRuntimeDirectoryIsAlwaysAFullPath) {
  fixture::EventCounter events;
  const auto exe = platform::executablePath();
  ASSERT_TRUE(exe) << exe.error().text;
  {
    app::Engine engine(app::EngineOptions{}, events);
    EXPECT_EQ(engine.options().runtimeDir, exe->parent_path());
    EXPECT_TRUE(platform::ffmpegProgram(engine.options().runtimeDir).is_absolute());
  }
  {
    app::EngineOptions relative;
    relative.runtimeDir = "tempo-de-execucao";
    app::Engine engine(std::move(relative), events);
    EXPECT_TRUE(engine.options().runtimeDir.is_absolute()) << engine.options().runtimeDir;
    EXPECT_EQ(engine.options().runtimeDir, fs::current_path() / "tempo-de-execucao");
  }
}

}  // namespace
