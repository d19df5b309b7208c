// A receive start on a machine where no libVLC is found (no runtime "vlc"
// folder, no variables, nothing installed where the program looks): the
// operator gets "Falha ao conectar, entre em contato com o suporte.", the
// configuration is not saved and the link is not wanted. Windows only: a
// Linux machine always has the system's libVLC among the candidates.
#include "app/link_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/level_meter.h"
#include "audio/wave_out.h"
#include "platform/paths.h"
#include "receive/vlc_api.h"
#include "support/event_counter.h"
#include "support/test_folder.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"
#include "ui/view_logic.h"

namespace {

namespace fs = std::filesystem;

// Unsets a variable for the test's duration and puts it back after.
class Unset {
 public:
  explicit Unset(const char* name) : name_(name) {
    const fs::path value = platform::environmentPath(name);
    if (!value.empty()) saved_ = value;
    platform::unsetEnvironmentVariable(name);
  }
  ~Unset() {
    if (saved_) {
      const auto u8 = saved_->u8string();
      platform::setEnvironmentVariable(name_, std::string(u8.begin(), u8.end()));
    }
  }

 private:
  const char* name_;
  std::optional<fs::path> saved_;
};

TEST(ReceiveCommandsWindows, NoLibVLCFolderRefusesWithoutSavingOrStarting) {
  Unset vlcDir("SONVALE_VLC_DIR");
  Unset vlcHome("VLC_HOME");
  fixture::TempFolder dir;
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directories(runtime);
  if (receive::findVLCFolder(runtime)) GTEST_SKIP() << "a VLC is installed where the program looks for one";

  transport::NativeAudio native(transport::nativeLibraryFiles(runtime));
  transport::AudioServer server(transport::AudioServerSettings::fromBuild());
  auto waveOut = audio::systemWaveOut();
  receive::ReceiveSessionCounter sessions;
  audio::Meters meters;
  fixture::EventCounter events;
  core::GlobalConfig config(dir.path() / "config.ini");
  receive::Receivers receivers(receive::ReceiveParts{native, server, *waveOut, sessions, dir.path(), runtime},
                               meters, events);

  app::ReceiveWindowValues v;
  v.streamID = "volta";
  v.outputPosition = 0;
  v.outputsReady = true;
  v.window.recvID[0] = "volta";
  const auto r = app::startReceiveFromUI(receivers, core::LinkId::receive1, v, config);
  EXPECT_EQ(r.outcome, app::StartOutcome::message);
  EXPECT_EQ(r.message, ui::kStatusFailed);
  EXPECT_FALSE(receivers.link(core::LinkId::receive1).wanted.load());
  EXPECT_EQ(receivers.link(core::LinkId::receive1).epoch.load(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "config.ini")) << "a refused start saves nothing";
  EXPECT_EQ(events.linkChanges.load(), 0);
}

}  // namespace
