// The real libVLC, loaded the way a receive attempt loads it, decoding MPEG
// transport streams made by FFmpeg into the bridge through the one audio
// callback: the tone comes out at its frequency and level.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "receive/vlc_api.h"
#include "support/tone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSystemLibDir = "/usr/lib/x86_64-linux-gnu";

class VLCDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("sonvale-vlcdec-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    platform::unsetEnvironmentVariable("SONVALE_VLC_DIR");
    platform::unsetEnvironmentVariable("VLC_HOME");
    platform::unsetEnvironmentVariable("VLC_PLUGIN_PATH");
  }
  void TearDown() override {
    platform::unsetEnvironmentVariable("VLC_PLUGIN_PATH");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A copy of the installed libVLC moved somewhere else, as the runtime
  // archive lays it out: <runtime>/vlc/{libvlc.so.5, libvlccore.so.9, plugins}.
  fs::path relocatedRuntime() {
    const fs::path vlc = root_ / "runtime" / "vlc";
    fs::create_directories(vlc);
    fs::copy_file(fs::canonical(fs::path(kSystemLibDir) / receive::kVLCLibraryFile), vlc / receive::kVLCLibraryFile);
    fs::copy_file(fs::canonical(fs::path(kSystemLibDir) / receive::kVLCCoreFile), vlc / receive::kVLCCoreFile);
    fs::create_directory_symlink(fs::path(kSystemLibDir) / "vlc" / "plugins", vlc / "plugins");
    return root_ / "runtime";
  }

  // A 5 s, 997 Hz mono tone at 48 kHz in an MPEG transport stream.
  fs::path transportStream(const std::string& codec) {
    const fs::path out = root_ / (codec + ".ts");
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                            "'sine=frequency=997:sample_rate=48000:duration=5' -ac 1 -c:a " +
                            codec + " -b:a 128k -f mpegts '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  fs::path root_;
};

// Reads the file the way libVLC pulls a link: a read callback on an opaque
// value, no open, no seek.
std::ptrdiff_t readFile(void* opaque, unsigned char* buf, std::size_t len) {
  return static_cast<std::ptrdiff_t>(std::fread(buf, 1, len, static_cast<std::FILE*>(opaque)));
}

// Decodes `file` with the receive session's instance arguments and format,
// into a registered bridge, and returns up to `seconds` of what came out.
std::vector<std::int16_t> decode(const receive::vlcAPI& api, const fs::path& file, double seconds) {
  const char* args[] = {"--intf=dummy",        "--no-video",       "--no-osd",
                        "--no-media-library",  "--network-caching=0", "--live-caching=0",
                        "--file-caching=0",    "--demux=ts",       "--quiet"};
  std::vector<std::int16_t> samples;
  std::FILE* in = std::fopen(file.c_str(), "rb");
  EXPECT_NE(in, nullptr);
  if (!in) return samples;
  auto newCallbacks = api.function<receive::VLCMediaNewCallbacksFn>("libvlc_media_new_callbacks");
  EXPECT_TRUE(newCallbacks) << newCallbacks.error().text;
  receive::libvlc_instance_t* instance = api.newInstance(9, args);
  EXPECT_NE(instance, nullptr) << "libvlc_new failed";
  if (!instance || !newCallbacks) {
    std::fclose(in);
    return samples;
  }
  receive::libvlc_media_t* media = (*newCallbacks)(instance, nullptr, &readFile, nullptr, nullptr, in);
  receive::libvlc_media_player_t* player = media ? api.playerNew(media) : nullptr;
  EXPECT_NE(player, nullptr);
  auto bridge = receive::newVLCBridge(8);
  const auto id = receive::registerVLCBridge(bridge);
  if (player) {
    api.setCallbacks(player, receive::ensureVLCCallback(), nullptr, nullptr, nullptr, nullptr,
                     reinterpret_cast<void*>(id));
    api.setFormat(player, "S16N", 48000, 1);
    EXPECT_EQ(api.playerPlay(player), 0);
    const auto wanted = static_cast<std::size_t>(seconds * 48000);
    const auto deadline = Clock::now() + 20s;
    while (samples.size() < wanted && Clock::now() < deadline) {
      auto block = bridge->frames.receive(base::deadlineIn(100ms));
      if (!block) {
        const int state = api.playerState(player);
        if (state == receive::kVLCStateEnded || state == receive::kVLCStateError) break;
        continue;
      }
      const auto got = tone::samplesFromPCM(*block.value);
      samples.insert(samples.end(), got.begin(), got.end());
    }
    api.playerStop(player);
  }
  receive::unregisterVLCBridge(id);
  if (player) api.playerRelease(player);
  if (media) api.mediaRelease(media);
  api.releaseInstance(instance);
  std::fclose(in);
  return samples;
}

void expectTone(const std::vector<std::int16_t>& samples) {
  const auto steady = tone::window(samples, 0.5, 1.5);
  ASSERT_EQ(steady.size(), 72000u) << "decoded only " << samples.size() << " samples";
  EXPECT_NEAR(tone::measureFrequency(steady), 997.0, 1.0);
  // FFmpeg's sine source peaks at 1/8 of full scale.
  EXPECT_NEAR(tone::rmsDbfs(steady), tone::sineRmsDbfs(20.0 * std::log10(1.0 / 8.0)), 1.0);
}

TEST_F(VLCDecodeTest, InstalledLibraryDecodesAACAndOpus) {
  auto loaded = receive::loadVLC(fs::path());
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->folder, fs::path(kSystemLibDir));
  // An installed libVLC finds its own plugins.
  EXPECT_TRUE(platform::environmentVariable("VLC_PLUGIN_PATH").empty());
  EXPECT_NE(loaded->api.mediaNewLocation, nullptr);
  for (const char* codec : {"aac", "libopus"}) {
    SCOPED_TRACE(codec);
    expectTone(decode(loaded->api, transportStream(codec), 2.0));
  }
  loaded->api.unload();
  EXPECT_FALSE(loaded->api.dll.isOpen());
}

// The runtime directory's copy comes first and, moved away from where it was
// built for, only finds its plugins through VLC_PLUGIN_PATH.
TEST_F(VLCDecodeTest, RelocatedLibraryFromTheRuntimeDirectory) {
  const auto runtime = relocatedRuntime();
  auto loaded = receive::loadVLC(runtime);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->folder, runtime / "vlc");
  EXPECT_EQ(platform::environmentVariable("VLC_PLUGIN_PATH"), (runtime / "vlc" / "plugins").string());
  expectTone(decode(loaded->api, transportStream("aac"), 2.0));
}

// Two attempts hold two loads at once, each its own table.
TEST_F(VLCDecodeTest, EachLoadIsItsOwn) {
  auto first = receive::loadVLC(fs::path());
  auto second = receive::loadVLC(fs::path());
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(second) << second.error().text;
  first->api.unload();
  // The other load still works after the first let go.
  expectTone(decode(second->api, transportStream("aac"), 2.0));
}

TEST_F(VLCDecodeTest, LibraryWithoutTheEntryPointsIsRefused) {
  const fs::path vlc = root_ / "notvlc";
  fs::create_directories(vlc / "plugins");
  fs::copy_file(fs::canonical(fs::path(kSystemLibDir) / "libz.so.1"), vlc / receive::kVLCLibraryFile);
  fs::copy_file(fs::canonical(fs::path(kSystemLibDir) / receive::kVLCCoreFile), vlc / receive::kVLCCoreFile);
  auto loaded = receive::loadVLCFrom(vlc);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().text.starts_with("libvlc.so.5 não exporta libvlc_new: ")) << loaded.error().text;
}

}  // namespace
