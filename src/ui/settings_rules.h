// The settings window's rules: what its controls start with, the latency
// rule, the connect-at-start boxes, the order in which saving validates and
// applies, and the help text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <functional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/config.h"
#include "core/link_id.h"

namespace ui {

inline constexpr const char* kDistinctSendIDText = "Use IDs diferentes para o envio e as recepções.";
inline constexpr const char* kSettingsHelpCaption = "Ajuda das configurações";

// The four connect-at-start boxes.
struct StartupChecks {
  bool all = false;  // "Conectar todos os links ao iniciar"
  // Each link's box ("Envio", "Recepção 1", "Recepção 2"), by linkIndex.
  std::array<bool, core::kLinkCount> links{};

  bool operator==(const StartupChecks&) const = default;
};

// fromAll: the connect-all box was clicked, and the three link boxes take its
// state. Either way the connect-all box ends up ticked exactly when all three
// link boxes are.
StartupChecks syncStartupChecks(StartupChecks boxes, bool fromAll);

// Initial control values for a configuration.
// The codec list's items: the codec table's list texts, in its order.
inline constexpr auto kCodecItems = [] {
  std::array<const char*, std::size(core::kCodecTable)> items{};
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = core::kCodecTable[i].listText;
  return items;
}();
inline constexpr const char* kBitrateItems[] = {"32 kb/s", "64 kb/s", "96 kb/s", "128 kb/s", "192 kb/s", "256 kb/s"};
inline constexpr int64_t kBitrates[] = {32, 64, 96, 128, 192, 256};
int settingsCodecIndex(const core::config& c);    // the configured codec's item
int settingsBitrateIndex(const core::config& c);  // index of the normalised bit rate
std::string settingsLatencyText(const core::config& c);
StartupChecks settingsStartupChecks(const core::config& c);  // synchronised

// A setting the window shows by a control bound to its config.ini key
// (ControlSpec::setting): a check box's state as "true" or "false", an edit
// field's text.
struct KeyedSetting {
  std::string key;
  std::string text;

  bool operator==(const KeyedSetting&) const = default;
};

// What the bound controls show for a configuration, in the order given.
std::vector<KeyedSetting> keyedSettings(const core::config& c, std::span<const char* const> keys);

// What the settings window holds when Salvar is pressed.
struct SettingsForm {
  std::string sendID;  // the ID fields as typed
  std::array<std::string, core::kReceiveLinkCount> recvID;  // by receiveIndex
  int codecIndex = 0;     // -1 when nothing is selected
  int bitrateIndex = 2;
  std::string latencyText;
  bool startWindows = false;
  std::array<bool, core::kLinkCount> autoStart{};  // the connect-at-start boxes, by linkIndex
  std::vector<KeyedSetting> keyed;  // the bound controls
};

// The form after validation: trimmed IDs and effective values.
struct SettingsChoice {
  std::string sendID;
  std::array<std::string, core::kReceiveLinkCount> recvID;  // by receiveIndex
  std::string codec;  // the codec's name ("opus", "aac")
  int64_t bitrate = 96;
  int64_t latencyMS = 300;
  bool startWindows = false;
  std::array<bool, core::kLinkCount> autoStart{};  // by linkIndex
  std::vector<KeyedSetting> keyed;  // trimmed, each within its key's rule
};

// Steps 1 to 5 of saving, in their order: stream IDs, distinct send ID,
// bit rate choice, latency, then each bound control by its key's rule
// (core::ConfigKey::check). The error's text is the message box text; an
// empty text means refusing without a message (no bit rate selected).
base::Result<SettingsChoice> validateSettings(const SettingsForm& form);

// The global configuration after a successful save (IDs not included: they
// go to the main window's ID fields, from which saveConfigFromUI takes them).
struct AppliedSettings {
  core::config config;
  bool codecChanged = false;  // the capture input list must be scanned again
};
AppliedSettings applySettings(const core::config& current, const SettingsChoice& choice);

// The parts of the program that saving touches, in the order it calls them.
struct SaveSettingsSteps {
  std::function<base::Status(bool enable)> setWindowsStartup;
  // Sets the main window's three hidden ID fields.
  std::function<void(const SettingsChoice&)> setMainWindowIDs;
  // saveConfigFromUI with the configuration to keep: takes the ID fields and
  // lists from the main window and writes the file.
  std::function<void(const core::config&)> saveConfigFromUI;
  // Clears the inputs-ready flag and starts the capture input scan.
  std::function<void()> rescanInputs;
};

struct SaveSettingsResult {
  bool saved = false;   // the window may close
  std::string message;  // shown in a message box when not empty
};

// saveSettings: validates, then applies start with Windows, and only when that
// worked the configuration, the ID fields, the file and the rescan.
SaveSettingsResult saveSettings(const SettingsForm& form, const core::config& current,
                                const SaveSettingsSteps& steps);

// The help button's text, lines joined by single line feeds.
std::string settingsHelpText();

}  // namespace ui
