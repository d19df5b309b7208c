#include "ui/settings_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/config_print.h"

namespace ui {
namespace {

const char* kIDText = "Use até 100 letras, números, ponto, hífen ou _ nos Stream IDs.";

TEST(SyncStartupChecks, ConnectAllFollowsTheThreeLinks) {
  StartupChecks b;
  // Ticking connect-all ticks all three links.
  b.all = true;
  b = syncStartupChecks(b, true);
  EXPECT_EQ(b, (StartupChecks{true, true, true, true}));
  // Clearing "Recepção 2" clears connect-all too; ticking it again brings it back.
  b.links[2] = false;
  b = syncStartupChecks(b, false);
  EXPECT_EQ(b, (StartupChecks{false, true, true, false}));
  b.links[2] = true;
  b = syncStartupChecks(b, false);
  EXPECT_EQ(b, (StartupChecks{true, true, true, true}));
  // Clearing connect-all clears all three.
  b.all = false;
  b = syncStartupChecks(b, true);
  EXPECT_EQ(b, (StartupChecks{false, false, false, false}));
  // A stale connect-all state is corrected when the window opens.
  EXPECT_EQ(syncStartupChecks({true, true, false, true}, false), (StartupChecks{false, true, false, true}));
}

TEST(SettingsInitialValues, FromConfiguration) {
  core::config c;
  c.Codec = "OPUS";
  c.Bitrate = 100;
  c.LatencyMS = 0;
  c.AutoStart = {true, true, true};
  EXPECT_EQ(settingsCodecIndex(c), 1);
  EXPECT_EQ(settingsBitrateIndex(c), 2);  // 96
  EXPECT_EQ(settingsLatencyText(c), "300");
  EXPECT_EQ(settingsStartupChecks(c), (StartupChecks{true, true, true, true}));
  c.Codec = "aac";
  c.Bitrate = 256;
  c.LatencyMS = 10000;
  c.autoStart(core::LinkId::receive1) = false;
  EXPECT_EQ(settingsCodecIndex(c), 0);
  EXPECT_EQ(settingsBitrateIndex(c), 5);
  EXPECT_EQ(settingsLatencyText(c), "10000");
  EXPECT_EQ(settingsStartupChecks(c), (StartupChecks{false, true, false, true}));
}

SettingsForm goodForm() {
  SettingsForm f;
  f.sendID = "estudio-a";
  f.recvID[0] = "estudio-b";
  f.recvID[1] = "";
  f.codecIndex = 0;
  f.bitrateIndex = 2;
  f.latencyText = "300";
  return f;
}

TEST(ValidateSettings, IDsAndOrderOfChecks) {
  const std::string hundred(100, 'a');
  struct Case {
    const char* name;
    SettingsForm form;
    const char* error;  // nullptr: accepted
  };
  std::vector<Case> cases;
  const auto with = [](auto change) {
    SettingsForm f = goodForm();
    change(f);
    return f;
  };
  cases.push_back({"all IDs empty", with([](SettingsForm& f) { f.sendID = f.recvID[0] = f.recvID[1] = ""; }), nullptr});
  cases.push_back({"100 characters", with([&](SettingsForm& f) { f.recvID[1] = hundred; }), nullptr});
  cases.push_back({"101 characters", with([&](SettingsForm& f) { f.recvID[1] = hundred + "b"; }), kIDText});
  cases.push_back({"spaces around", with([](SettingsForm& f) { f.sendID = "  x.y_z-1 \t"; }), nullptr});
  cases.push_back({"space inside", with([](SettingsForm& f) { f.recvID[0] = "a b"; }), kIDText});
  cases.push_back({"non-ASCII letter", with([](SettingsForm& f) { f.recvID[0] = "recepção"; }), kIDText});
  cases.push_back({"send equals receive 1",
                   with([](SettingsForm& f) { f.sendID = "x"; f.recvID[0] = "x"; }),
                   "Use IDs diferentes para o envio e as recepções."});
  cases.push_back({"send equals receive 2 after trimming",
                   with([](SettingsForm& f) { f.sendID = " x"; f.recvID[1] = "x "; }),
                   "Use IDs diferentes para o envio e as recepções."});
  cases.push_back({"receives equal, send empty",
                   with([](SettingsForm& f) { f.sendID = ""; f.recvID[0] = "x"; f.recvID[1] = "x"; }), nullptr});
  cases.push_back({"case counts", with([](SettingsForm& f) { f.sendID = "X"; f.recvID[0] = "x"; }), nullptr});
  cases.push_back({"bad latency", with([](SettingsForm& f) { f.latencyText = "12a"; }),
                   "Digite uma latência de 1 a 10000 ms."});
  // Order: the stream ID rule comes first, then distinct IDs, then the bit
  // rate (silently), then the latency.
  cases.push_back({"invalid ID before equal IDs",
                   with([](SettingsForm& f) { f.sendID = "x"; f.recvID[0] = "x"; f.recvID[1] = "a b"; }), kIDText});
  cases.push_back({"equal IDs before latency",
                   with([](SettingsForm& f) { f.sendID = f.recvID[0] = "x"; f.latencyText = ""; }),
                   "Use IDs diferentes para o envio e as recepções."});
  cases.push_back({"no bit rate: refused without a message",
                   with([](SettingsForm& f) { f.bitrateIndex = -1; f.latencyText = "0"; }), ""});
  cases.push_back({"bit rate index 6", with([](SettingsForm& f) { f.bitrateIndex = 6; }), ""});

  for (const Case& c : cases) {
    const auto got = validateSettings(c.form);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().text);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text, c.error) << c.name;
    }
  }

  const auto ok = validateSettings(with([](SettingsForm& f) {
    f.sendID = "  ida ";
    f.codecIndex = 1;
    f.bitrateIndex = 3;
    f.latencyText = " 42 ";
  }));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->sendID, "ida");
  EXPECT_EQ(ok->codec, "opus");
  EXPECT_EQ(ok->bitrate, 128);
  EXPECT_EQ(ok->latencyMS, 42);
}

// The parts of the window that saving touches, recorded in call order.
struct SaveRecorder {
  std::vector<std::string> calls;
  base::Status startupResult;
  core::config saved;
  SettingsChoice ids;

  SaveSettingsSteps steps() {
    return SaveSettingsSteps{
        [this](bool enable) {
          calls.push_back(enable ? "startup on" : "startup off");
          return startupResult;
        },
        [this](const SettingsChoice& c) {
          calls.push_back("ids");
          ids = c;
        },
        [this](const core::config& c) {
          calls.push_back("save");
          saved = c;
        },
        [this] { calls.push_back("rescan"); },
    };
  }
};

TEST(SaveSettings, AppliesInOrderAndOnlyWhenEverythingPasses) {
  core::config current;
  current.Codec = "AAC";
  current.Bitrate = 96;
  current.LatencyMS = 300;
  current.Input = "Mic";

  {  // Unchanged codec: saved, IDs trimmed into the main window, no rescan.
    SaveRecorder r;
    SettingsForm f = goodForm();
    f.sendID = " ida ";
    f.startWindows = true;
    f.autoStart[2] = true;
    const auto res = saveSettings(f, current, r.steps());
    EXPECT_TRUE(res.saved);
    EXPECT_EQ(res.message, "");
    EXPECT_EQ(r.calls, (std::vector<std::string>{"startup on", "ids", "save"}));
    EXPECT_EQ(r.ids.sendID, "ida");
    EXPECT_TRUE(r.saved.StartWindows);
    EXPECT_TRUE(r.saved.AutoConnect);
    EXPECT_FALSE(r.saved.autoStart(core::LinkId::send));
    EXPECT_TRUE(r.saved.autoStart(core::LinkId::receive2));
    EXPECT_EQ(r.saved.Codec, "aac");
    EXPECT_EQ(r.saved.Input, "Mic");  // what the settings do not edit is kept
  }
  {  // AAC -> Opus nativo: the capture inputs are scanned again.
    SaveRecorder r;
    SettingsForm f = goodForm();
    f.codecIndex = 1;
    f.bitrateIndex = 0;
    f.latencyText = "42";
    const auto res = saveSettings(f, current, r.steps());
    EXPECT_TRUE(res.saved);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"startup off", "ids", "save", "rescan"}));
    EXPECT_EQ(r.saved.Codec, "opus");
    EXPECT_EQ(r.saved.Bitrate, 32);
    EXPECT_EQ(r.saved.LatencyMS, 42);
    EXPECT_FALSE(r.saved.AutoConnect);
  }
  {  // Start with Windows fails: its text is shown and nothing else happens.
    SaveRecorder r;
    r.startupResult = base::fail("Não foi possível ativar a inicialização (5).");
    SettingsForm f = goodForm();
    f.startWindows = true;
    const auto res = saveSettings(f, current, r.steps());
    EXPECT_FALSE(res.saved);
    EXPECT_EQ(res.message, "Não foi possível ativar a inicialização (5).");
    EXPECT_EQ(r.calls, (std::vector<std::string>{"startup on"}));
  }
  {  // A validation failure stops before start with Windows is touched.
    SaveRecorder r;
    SettingsForm f = goodForm();
    f.latencyText = "10001";
    const auto res = saveSettings(f, current, r.steps());
    EXPECT_FALSE(res.saved);
    EXPECT_EQ(res.message, "Digite uma latência de 1 a 10000 ms.");
    EXPECT_TRUE(r.calls.empty());
  }
}

TEST(ApplySettings, CodecChangeIsReadCaseInsensitively) {
  struct Case {
    const char* previous;
    const char* now;
    bool changed;
  };
  const Case cases[] = {
      {"Opus", "opus", false}, {"aac", "opus", true}, {"", "aac", false}, {"flac", "aac", false}, {"OPUS", "aac", true},
  };
  for (const Case& c : cases) {
    core::config cur;
    cur.Codec = c.previous;
    SettingsChoice ch;
    ch.codec = c.now;
    EXPECT_EQ(applySettings(cur, ch).codecChanged, c.changed) << c.previous << " -> " << c.now;
  }
}

// A control bound to a config.ini key shows the key's value as the file has
// it, is checked by the key's rule after the window's own steps, and saves
// into the key's field: a setting the window shows needs no code of its own.
TEST(KeyedSettings, ShownCheckedAndSavedByTheirKeys) {
  core::config current;
  current.DeadAirSeconds = 45;
  current.StartWindows = true;
  const std::array<const char*, 4> keys{"dead_air_seconds", "start_windows", "latency_ms", "no_such_key"};
  EXPECT_EQ(keyedSettings(current, keys),
            (std::vector<KeyedSetting>{{"dead_air_seconds", "45"}, {"start_windows", "true"}, {"latency_ms", "300"}}));
  current.DeadAirSeconds = 0;  // off: written only when set, shown empty
  EXPECT_EQ(keyedSettings(current, keys)[0], (KeyedSetting{"dead_air_seconds", ""}));

  struct Case {
    const char* name;
    std::vector<KeyedSetting> keyed;
    const char* latency;
    const char* error;  // nullptr: saved
  };
  const Case cases[] = {
      {"a number, trimmed", {{"dead_air_seconds", " 30 "}}, "300", nullptr},
      {"a text", {{"codec", " Opus "}}, "300", nullptr},
      {"a key's own rule", {{"bitrate", "100"}}, "300", "Use uma taxa de 32, 64, 96, 128, 192 ou 256 kbps."},
      {"the window's steps first", {{"bitrate", "100"}}, "0", "Digite uma latência de 1 a 10000 ms."},
  };
  for (const Case& c : cases) {
    SettingsForm f = goodForm();
    f.keyed = c.keyed;
    f.latencyText = c.latency;
    SaveRecorder r;
    const auto res = saveSettings(f, current, r.steps());
    if (c.error != nullptr) {
      EXPECT_FALSE(res.saved) << c.name;
      EXPECT_EQ(res.message, c.error) << c.name;
      EXPECT_TRUE(r.calls.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(res.saved) << c.name;
    core::config want = current;
    want.LatencyMS = 300;
    want.StartWindows = false;  // the form's own box
    want.Codec = "aac";
    want.Bitrate = 96;
    for (const KeyedSetting& k : c.keyed) core::findConfigKey(k.key)->read(want, base::trimSpace(k.text));
    EXPECT_EQ(r.saved, want) << c.name;
  }
  SettingsForm f = goodForm();
  f.keyed = {{"dead_air_seconds", "30"}};
  SaveRecorder r;
  ASSERT_TRUE(saveSettings(f, current, r.steps()).saved);
  EXPECT_EQ(r.saved.DeadAirSeconds, 30);
  EXPECT_NE(core::formatConfig(r.saved).find("\ndead_air_seconds=30\n"), std::string::npos);
}

TEST(SettingsHelpText, EighteenLinesWithTheVersion) {
  const std::string t = settingsHelpText();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(t.substr(start, nl - start));
  }
  lines.push_back(t.substr(start));
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "VERSÃO INSTALADA: 8.4.0");
  for (int empty : {1, 4, 7, 11, 14}) EXPECT_EQ(lines[empty], "") << empty;
  EXPECT_EQ(lines[2], "STREAM IDs");
  EXPECT_EQ(lines[15], "CONECTAR AO INICIAR");
#ifdef _WIN32
  EXPECT_EQ(lines[12], "INICIAR COM O WINDOWS");
  EXPECT_EQ(lines[17],
            "Iniciar com o Windows e conectar os links são escolhas independentes. Clique em Salvar para "
            "guardar suas opções.");
#else
  // The Linux texts name no Windows: the log-on entry is the desktop session's.
  EXPECT_EQ(lines[12], "INICIAR COM O SISTEMA");
  EXPECT_EQ(lines[13], "Abre o programa automaticamente quando você entra na sua sessão da área de trabalho.");
  EXPECT_EQ(lines[17],
            "Iniciar com o sistema e conectar os links são escolhas independentes. Clique em Salvar para "
            "guardar suas opções.");
  EXPECT_EQ(t.find("Windows"), std::string::npos) << t;
#endif
}

}  // namespace
}  // namespace ui
