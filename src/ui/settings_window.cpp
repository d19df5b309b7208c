// The settings window's part of the operator window's logic: opening it with
// the current values, its commands, and saving in the order the rules set.
#include <algorithm>
#include <array>
#include <string>

#include "ui/controls.h"
#include "ui/main_window.h"
#include "ui/settings_rules.h"

namespace ui {

namespace {

// Copies each C string into the list, which then owns its text. The index is passed on as given,
// so a negative one leaves the list with nothing selected.
audio::ComboList listOf(std::span<const char* const> items, int selected) {
  audio::ComboList list;
  for (const char* item : items) list.items.emplace_back(item);
  list.selected = selected;
  return list;
}

}  // namespace

// Creates the window, fills it while it is still hidden and only then shows it. A window that is
// already open is just brought forward and not refilled, so edits not yet saved stay in its
// fields.
void MainWindowLogic::openSettings() {
  if (shell_.settingsWindowOpen()) {
    shell_.bringSettingsWindowToFront();
    return;
  }
  // Creation has to come before every set call below, because the shell ignores changes to
  // controls that do not exist.
  if (!shell_.createSettingsWindow()) {
    shell_.messageBox(kSettingsOpenFailedText, kMessageCaption);
    return;
  }
  const core::config& c = config_.get();
  // The IDs as the main window holds them, not trimmed.
  for (const core::LinkId link : core::kAllLinks) {
    shell_.setText(kSettingsIDFields[core::linkIndex(link)], shell_.text(linkControls(link).idField));
  }
  shell_.setList(kCodecListID, listOf(kCodecItems, settingsCodecIndex(c)));
  shell_.setList(kBitrateListID, listOf(kBitrateItems, settingsBitrateIndex(c)));
  shell_.setText(kLatencyFieldID, settingsLatencyText(c));
  shell_.setChecked(kStartWindowsBoxID, c.StartWindows);
  for (const core::LinkId link : core::kAllLinks) {
    shell_.setChecked(kAutoStartBoxes[core::linkIndex(link)], c.autoStart(link));
  }
  for (const ControlSpec& control : settingsWindowControls()) {
    // Controls without a setting key are either filled above or hold no setting.
    if (control.setting == nullptr) continue;
    // Asks for one key at a time, so the value that comes back belongs to this control. If none
    // comes back, the control is left as created.
    const std::array<const char*, 1> key{control.setting};
    for (const KeyedSetting& shown : keyedSettings(c, key)) {
      if (control.kind == ControlKind::checkBox) {
        shell_.setChecked(control.id, shown.text == "true");
      } else {
        shell_.setText(control.id, shown.text);
      }
    }
  }
  // Needs the link boxes already set, since the connect-all box is worked out from them.
  syncStartupChecks(false);

  // The main window stays disabled until settingsDestroyed enables it again.
  shell_.enableMainWindow(false);
  shell_.showSettingsWindow();
  shell_.bringSettingsWindowToFront();
}

// Reads all the boxes, lets the free function of the same name settle them and writes back the
// result. With fromAll the connect-all box drives the link boxes; otherwise only the connect-all
// box is rewritten.
void MainWindowLogic::syncStartupChecks(bool fromAll) {
  StartupChecks boxes;
  boxes.all = shell_.checked(kConnectAllBoxID);
  for (std::size_t i = 0; i < core::kLinkCount; ++i) boxes.links[i] = shell_.checked(kAutoStartBoxes[i]);
  // The ui:: qualifier is required: inside the class the plain name finds this member instead of
  // the free function.
  const StartupChecks synced = ui::syncStartupChecks(boxes, fromAll);
  if (fromAll) {
    for (std::size_t i = 0; i < core::kLinkCount; ++i) shell_.setChecked(kAutoStartBoxes[i], synced.links[i]);
  }
  shell_.setChecked(kConnectAllBoxID, synced.all);
}

// Returns true when the command was handled here and false for any other control or notification.
bool MainWindowLogic::settingsCommand(int id, Notification notification) {
  if (id == kUpdatesButtonID && notification == Notification::clicked) {
    program_.checkUpdates(true);
    return true;
  }
  if (id == kHelpButtonID && notification == Notification::clicked) {
    shell_.messageBox(settingsHelpText(), kSettingsHelpCaption);
    return true;
  }
  const bool startupBox = id == kConnectAllBoxID || std::ranges::find(kAutoStartBoxes, id) != kAutoStartBoxes.end();
  if (startupBox && notification == Notification::clicked) {
    syncStartupChecks(id == kConnectAllBoxID);
    return true;
  }
  if ((id == kSaveButtonID || id == kDialogOK) && notification == Notification::clicked) {
    // A refused save leaves the window open with its entries, so the operator can correct them.
    if (saveSettings()) shell_.closeSettingsWindow();
    return true;
  }
  if (id == kCancelButtonID || id == kDialogCancel) {
    shell_.closeSettingsWindow();
    return true;
  }
  return false;
}

// Undoes the disabling done by openSettings. Enabling comes first, so the window brought forward
// can take input.
void MainWindowLogic::settingsDestroyed() {
  shell_.enableMainWindow(true);
  shell_.bringMainWindowToFront();
}

// Gathers the whole form before any step runs, then hands ui::saveSettings the form, the current
// configuration and the steps it may call.
bool MainWindowLogic::saveSettings() {
  SettingsForm form;
  form.sendID = shell_.text(kSettingsIDFields[core::linkIndex(core::LinkId::send)]);
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    form.recvID[k] = shell_.text(kSettingsIDFields[core::linkIndex(core::receiveLink(k))]);
  }
  form.codecIndex = shell_.list(kCodecListID).selected;
  form.bitrateIndex = shell_.list(kBitrateListID).selected;
  form.latencyText = shell_.text(kLatencyFieldID);
  form.startWindows = shell_.checked(kStartWindowsBoxID);
  for (std::size_t i = 0; i < core::kLinkCount; ++i) form.autoStart[i] = shell_.checked(kAutoStartBoxes[i]);
  for (const ControlSpec& control : settingsWindowControls()) {
    if (control.setting == nullptr) continue;
    // Check boxes travel as the words "true" and "false", the same form openSettings compares
    // against.
    form.keyed.push_back({control.setting, control.kind == ControlKind::checkBox
                                               ? std::string(shell_.checked(control.id) ? "true" : "false")
                                               : shell_.text(control.id)});
  }

  SaveSettingsSteps steps;
  steps.setWindowsStartup = [this](bool enable) { return program_.setWindowsStartup(enable); };
  steps.setMainWindowIDs = [this](const SettingsChoice& choice) {
    shell_.setText(linkControls(core::LinkId::send).idField, choice.sendID);
    for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
      shell_.setText(linkControls(core::receiveLink(k)).idField, choice.recvID[k]);
    }
  };
  // saveConfigFromUI keeping the values just set: one write of the file.
  steps.saveConfigFromUI = [this](const core::config& kept) {
    // windowValues() is called when the step runs, not when the lambda is made, so it sees the
    // window as earlier steps left it.
    config_.store(configFromWindowValues(kept, windowValues()));
  };
  steps.rescanInputs = [this] {
    // Marks the inputs as not ready before asking for the scan, which reports back later. The
    // codec is also read only when the step runs.
    inputsReady_ = false;
    program_.scanInputs(config_.get().Codec);
  };
  const SaveSettingsResult result = ui::saveSettings(form, config_.get(), steps);
  // A refusal without a text (no bit rate chosen) shows nothing.
  if (!result.saved && !result.message.empty()) shell_.messageBox(result.message, kMessageCaption);
  return result.saved;
}

}  // namespace ui
