// Device discovery: reading FFmpeg's device listings, what the window's
// three lists hold before and after a scan, and the scans themselves with
// the real drivers.
#include "audio/device_catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/input_names.h"
#include "platform/fs_tree.h"
#include "platform/paths.h"
#include "support/event_counter.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Binary mode hands back the bytes exactly as written, so the "\n" in the log checks below is not
// the result of newline translation. A file that cannot be opened gives an empty string, which
// makes those searches fail.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A name counts only when it stands between two quotes and its line carries the (audio) mark,
// which is why the quoted "Alternative name" lines yield nothing. Parentheses inside the quotes
// belong to the name: "Microfone (Realtek(R) Audio)" comes out whole. Repeats keep their first
// place, so A, B, A gives A, B, and the last line counts even without a line end, as "C" shows.
TEST(DeviceListingTest, DirectShowAudioNames) {
  struct Case {
    const char* name;
    std::string listing;
    Names want;
  };
  const std::vector<Case> cases = {
      {"audio and video devices, alternative names, CR LF",
       "[dshow @ 0000021c] \"Integrated Camera\" (video)\r\n"
       "[dshow @ 0000021c]   Alternative name \"@device_pnp_\\\\?\\usb#vid\"\r\n"
       "[dshow @ 0000021c] \"Microfone (Realtek(R) Audio)\" (audio)\r\n"
       "[dshow @ 0000021c]   Alternative name \"@device_cm_{33D9A762}\\wave_{A1}\"\r\n"
       "[dshow @ 0000021c] \"Mesa de som USB\" (audio)\r\n"
       "dummy: Immediate exit requested\r\n",
       {"Microfone (Realtek(R) Audio)", "Mesa de som USB"}},
      {"the same device twice", "\"A\" (audio)\n\"B\" (audio)\n\"A\" (audio)\n", {"A", "B"}},
      {"one quote only, or nothing between", "\"Broken (audio)\n\"\" (audio)\n\"C\" (audio)", {"C"}},
      {"quoted text without the audio mark", "\"Voice\" (video)\n\"X\" (none)\n", {}},
      {"nothing at all", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(audio::parseDshowAudioDevices(c.listing), c.want) << c.name;
}

// The name is the first word of a source line, after an optional "* " mark; the bracketed
// description is dropped even with brackets nested in it. The heading and the error line must not
// turn into names, and a source listed again with another description appears once.
TEST(DeviceListingTest, PulseSourceNames) {
  const std::string listing =
      "Auto-detected sources for pulse:\n"
      "  sonvale_a.monitor [Monitor of sonvale_a] (none)\n"
      "* alsa_input.usb-Mesa.analog-mono [Mesa de som USB [Mono]] (none)\r\n"
      "  sonvale_a.monitor [again] (none)\n"
      "Cannot list sources: Input/output error\n";
  EXPECT_EQ(audio::parsePulseSources(listing), (Names{"sonvale_a.monitor", "alsa_input.usb-Mesa.analog-mono"}));
}

// Before any scan the output list can already show the saved choice, while the input list has only
// its placeholder. An empty saved name and the default's own name must give the same single item,
// otherwise the default would be listed twice.
TEST(DeviceListsTest, LoadingState) {
  const audio::ComboList input = audio::loadingInputList();
  EXPECT_EQ(input.items, Names{"Carregando entradas de áudio..."});
  EXPECT_EQ(input.selected, 0);

  struct Case {
    std::string saved;
    Names items;
    int selected;
  };
  const std::vector<Case> cases = {
      {"", {"Padrão do sistema"}, 0},
      {"Padrão do sistema", {"Padrão do sistema"}, 0},
      {"Alto-falantes", {"Padrão do sistema", "Alto-falantes"}, 1},
  };
  for (const auto& c : cases) {
    const audio::ComboList l = audio::savedOutputList(c.saved);
    EXPECT_EQ(l.items, c.items) << c.saved;
    EXPECT_EQ(l.selected, c.selected) << c.saved;
  }
}

TEST(DeviceListsTest, ApplyingScannedInputs) {
  struct Case {
    const char* name;
    Names scanned;
    std::string saved;
    // False while the list still holds the loading placeholder, whose text must then not be taken
    // for the user's choice.
    bool ready;
    audio::ComboList current;
    Names items;
    std::string selected;
    // Real names only. With nothing found and nothing saved, items holds the "Nenhuma entrada
    // encontrada" message while this stays empty.
    Names inputNames;
  };
  const audio::ComboList loading = audio::loadingInputList();
  // The saved name comes first, then the current choice if ready, then the first scanned name. In
  // the rescan case the current list is X, B with index 1, so "B" is looked up in the new A, B and
  // stays selected although X has gone.
  const std::vector<Case> cases = {
      {"saved name absent stays selectable", {"A", "B"}, "C", false, loading, {"A", "B", "C"}, "C", {"A", "B", "C"}},
      {"saved name found", {"A", "B"}, "B", false, loading, {"A", "B"}, "B", {"A", "B"}},
      {"nothing found, nothing saved", {}, "", false, loading, {"Nenhuma entrada encontrada"},
       "Nenhuma entrada encontrada", {}},
      {"nothing found, saved C", {}, "C", false, loading, {"C"}, "C", {"C"}},
      {"nothing saved, first is selected", {"A", "B"}, "", false, loading, {"A", "B"}, "A", {"A", "B"}},
      {"rescan keeps the current choice when nothing is saved", {"A", "B"}, "", true,
       audio::ComboList{{"X", "B"}, 1}, {"A", "B"}, "B", {"A", "B"}},
      {"before the first scan the loading text is not a choice", {"A"}, "", false, loading, {"A"}, "A", {"A"}},
  };
  for (const auto& c : cases) {
    const audio::AppliedInputs r = audio::applyScannedInputs(c.scanned, c.saved, c.ready, c.current);
    EXPECT_EQ(r.list.items, c.items) << c.name;
    EXPECT_EQ(r.list.selectedText(), c.selected) << c.name;
    EXPECT_EQ(r.inputNames, c.inputNames) << c.name;
  }
}

// The current selection is carried over by its name without the mark, not by its index. "Antiga
// (ausente)" at index 2 is looked up as "Antiga": a scan that finds it selects the plain name, and
// one that does not puts the marked name at the end so the choice is not lost.
TEST(DeviceListsTest, ApplyingScannedOutputs) {
  struct Case {
    const char* name;
    Names scanned;
    audio::ComboList current;
    // False means no sound server answered. The default and the chosen output then stay in the
    // list, each with the server mark, and the selection keeps pointing at the choice.
    bool reachable;
    Names items;
    int selected;
  };
  const std::vector<Case> cases = {
      {"saved output found: selected", {"Fone", "Caixa"}, audio::savedOutputList("Caixa"), true,
       {"Padrão do sistema", "Fone", "Caixa"}, 2},
      {"saved output absent: kept, marked missing", {"Fone", "Caixa"}, audio::savedOutputList("Antiga"), true,
       {"Padrão do sistema", "Fone", "Caixa", "Antiga (ausente)"}, 3},
      {"a missing choice found again by a rescan", {"Fone", "Antiga"},
       audio::ComboList{{"Padrão do sistema", "Fone", "Antiga (ausente)"}, 2}, true,
       {"Padrão do sistema", "Fone", "Antiga"}, 2},
      {"a choice that went away between scans", {"Fone"},
       audio::ComboList{{"Padrão do sistema", "Fone", "Caixa"}, 2}, true,
       {"Padrão do sistema", "Fone", "Caixa (ausente)"}, 2},
      {"nothing saved: the default", {"Fone"}, audio::savedOutputList(""), true, {"Padrão do sistema", "Fone"}, 0},
      {"no sound server: every item says so", {}, audio::savedOutputList("Caixa"), false,
       {"Padrão do sistema (sem servidor de som)", "Caixa (sem servidor de som)"}, 1},
      {"no sound server, default chosen", {}, audio::savedOutputList("Padrão do sistema"), false,
       {"Padrão do sistema (sem servidor de som)"}, 0},
      {"the server is back", {"Caixa"},
       audio::ComboList{{"Padrão do sistema (sem servidor de som)", "Caixa (sem servidor de som)"}, 1}, true,
       {"Padrão do sistema", "Caixa"}, 1},
  };
  for (const auto& c : cases) {
    const audio::ComboList l = audio::applyScannedOutputs(c.scanned, c.current, c.reachable);
    EXPECT_EQ(l.items, c.items) << c.name;
    EXPECT_EQ(l.selected, c.selected) << c.name;
    // What is saved and played is the name without the mark.
    EXPECT_EQ(audio::outputChoice(l.selectedText()), audio::outputChoice(c.current.selectedText())) << c.name;
  }
}

// Gives each test its own directory, passed to the catalog as the place where divadir.log appears.
// The catalog is a local of the test body and refers to the poster and drivers held here, so it is
// gone before TearDown removes the directory and before these members are destroyed.
class DeviceScanTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here with dir_ still empty. GoogleTest then skips the test body
  // but still runs TearDown, which is why that checks dir_ before removing anything.
  void SetUp() override {
    auto tmp = platform::systemTempDirectory();
    ASSERT_TRUE(tmp) << tmp.error().text;
    auto dir = platform::createUniqueDirectory(*tmp, "divadir-devices-", 0700);
    ASSERT_TRUE(dir) << dir.error().text;
    dir_ = *dir;
  }
  void TearDown() override {
    if (!dir_.empty()) (void)platform::removeTree(dir_);
  }

  fs::path dir_;
  fixture::EventCounter poster_;
  std::unique_ptr<audio::WaveInDriver> waveIn_ = audio::systemWaveIn();
  std::unique_ptr<audio::WaveOutDriver> waveOut_ = audio::systemWaveOut();
};

// The parent directory does not exist either, so the start must fail on any machine. The scan
// still has to report its end once, with an empty result, and the log must tell a failed start
// from a scan that ran out of time.
TEST_F(DeviceScanTest, FFmpegThatCannotStartIsLoggedAndLeavesTheListEmpty) {
  audio::DeviceCatalog catalog(poster_, *waveIn_, *waveOut_, dir_ / "missing" / "ffmpeg.exe", dir_);
  catalog.scanInputDevices("aac");
  EXPECT_TRUE(catalog.scannedInputs().empty());
  EXPECT_EQ(poster_.inputs.load(), 1);
  const std::string log = readFile(dir_ / "divadir.log");
  EXPECT_NE(log.find("--- sessão ---\nFalha ao listar entradas: "), std::string::npos) << log;
  EXPECT_NE(log.find("; timeout=false\n"), std::string::npos) << log;
}

// The FFmpeg path is unusable on purpose: had the scan tried it, the failure would be in the log,
// so a missing log shows that the native path was taken. The upper-case "OPUS" checks that case
// does not matter. Expected names come from the same driver, so the test holds whatever devices
// the machine has, even none, as the default is listed first regardless.
TEST_F(DeviceScanTest, OpusListsTheNativeNamesWithoutFFmpeg) {
  audio::DeviceCatalog catalog(poster_, *waveIn_, *waveOut_, dir_ / "missing" / "ffmpeg.exe", dir_);
  catalog.scanInputDevices("OPUS");
  EXPECT_EQ(catalog.scannedInputs(), audio::nativeInputNames(*waveIn_));
  EXPECT_EQ(catalog.scannedInputs().front(), "Padrão do sistema");
  EXPECT_EQ(poster_.inputs.load(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "divadir.log")) << "no FFmpeg run, nothing to log";

  catalog.scanOutputDevices();
  EXPECT_EQ(catalog.scannedOutputs(), audio::listWaveOutputs(*waveOut_));
  EXPECT_EQ(poster_.outputs.load(), 1);
}

}  // namespace
