// saveConfigFromUI: what the main window's controls hold becomes the
// configuration, and the file.
#include "ui/window_values.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/config.h"
#include "support/config_print.h"
#include "support/test_folder.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps each "\n" as a single byte on Windows too, and trunc replaces an earlier file
// instead of adding to it.
void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST(ConfigFromWindowValues, TakesWindowValues) {
  core::config current;
  current.autoStart(core::LinkId::send) = false;
  current.autoStart(core::LinkId::receive1) = true;
  current.autoStart(core::LinkId::receive2) = false;
  current.StartWindows = true;
  current.AutoConnect = false;  // kept even when it disagrees with the switches
  current.LatencyMS = 0;
  current.Codec = "OPUS";
  current.Bitrate = 100;
  current.Input = "Anterior";
  current.output(core::LinkId::receive1) = "Saída antiga";
  current.output(core::LinkId::receive2) = "Saída antiga 2";
  current.id(core::LinkId::send) = "velho";

  ui::WindowValues w;
  w.inputsReady = true;
  w.input = "Microfone (USB)";
  // No selection in an output list becomes an empty name, so "Saída antiga" is cleared rather than
  // kept.
  w.output[0] = std::nullopt;
  w.output[1] = "Fone";
  w.sendID = "  novo-envio\t";
  // Trimming has to know Unicode spaces: these bytes are U+00A0 before "r1" and U+3000 after it,
  // both in UTF-8. A trim of ASCII blanks alone would leave them in the identifier.
  w.recvID[0] = "\xC2\xA0r1\xE3\x80\x80";
  w.recvID[1] = "";

  // Starting from a copy of current makes the comparison cover the fields the window does not
  // supply: the autostart switches, StartWindows and AutoConnect must come through unchanged.
  core::config want = current;
  // The window supplies no latency, codec or bitrate, yet 0, "OPUS" and 100 in current come out as
  // 300, "opus" and 96.
  want.LatencyMS = 300;
  want.Codec = "opus";
  want.Bitrate = 96;
  want.Input = "Microfone (USB)";
  want.output(core::LinkId::receive1) = "";
  want.output(core::LinkId::receive2) = "Fone";
  want.id(core::LinkId::send) = "novo-envio";
  want.id(core::LinkId::receive1) = "r1";
  want.id(core::LinkId::receive2) = "";
  EXPECT_EQ(ui::configFromWindowValues(current, w), want);
}

// Until the scan is finished the stored input wins over whatever the list shows. After it, a
// placeholder text still keeps the stored name, but no selection at all clears it. Placeholders
// match as whole texts, so a name that merely begins like one is a real choice.
TEST(ConfigFromWindowValues, InputRules) {
  struct Case {
    const char* name;
    bool ready;
    std::optional<std::string> selected;
    std::string want;
  };
  const Case cases[] = {
      {"scan not finished", false, "Microfone", "Anterior"},
      {"scan not finished, nothing selected", false, std::nullopt, "Anterior"},
      {"loading placeholder", true, "Carregando entradas de áudio...", "Anterior"},
      {"no inputs placeholder", true, "Nenhuma entrada encontrada", "Anterior"},
      {"no selection", true, std::nullopt, ""},
      {"real choice", true, "Microfone", "Microfone"},
      {"placeholder-like real name", true, "Nenhuma entrada encontrada (2)", "Nenhuma entrada encontrada (2)"},
  };
  for (const auto& tc : cases) {
    core::config current;
    current.Input = "Anterior";
    ui::WindowValues w;
    w.inputsReady = tc.ready;
    w.input = tc.selected;
    EXPECT_EQ(ui::configFromWindowValues(current, w).Input, tc.want) << tc.name;
  }
}

TEST(GlobalConfig, LoadThenSaveFromWindow) {
  fixture::TempFolder dir;
  const fs::path file = dir.path() / "Sonvale" / "DIVadir" / "config.ini";
  core::GlobalConfig global(file);
  EXPECT_EQ(global.load(), core::config{});  // no file yet

  fs::create_directories(file.parent_path());
  writeBytes(file, "auto_connect=true\ninput=Mic\nsend=s\nbitrate=128\n");
  global.load();
  // The file names no single link; auto_connect=true alone is enough to switch on receive2.
  EXPECT_TRUE(global.get().autoStart(core::LinkId::receive2));

  ui::WindowValues w;  // inputs not scanned yet: Input stays
  w.output[0] = "Saída";
  w.sendID = " s2 ";
  ui::saveConfigFromUI(global, w);
  EXPECT_EQ(global.get().Input, "Mic");
  EXPECT_EQ(global.get().id(core::LinkId::send), "s2");
  EXPECT_EQ(global.get().LatencyMS, 300);
  // The file must hold exactly the formatted configuration in memory, and reading it back must
  // give an equal one, so saving loses nothing.
  EXPECT_EQ(fixture::readFile(file), core::formatConfig(global.get()));
  EXPECT_EQ(core::readConfigFile(file), global.get());
}

}  // namespace
