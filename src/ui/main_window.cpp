/*
 * Turns button clicks, list changes, timer ticks and scan results into calls on the program, and
 * pushes what follows back to the controls through the shell. A start gathers the control values
 * into a plain structure, hands it to the program and lets act() carry out the outcome. Finished
 * scans store the ready flags and input names that the button states, the starts and the automatic
 * connection read afterwards. Link readings are fetched afresh from the program for each use,
 * while the LCD model and the meter detector decide whether a redraw is due. The configuration
 * must be loaded by start() before the background tasks or the timer use it.
 */
#include "ui/main_window.h"

#include <array>
#include <iterator>

#include "divadir/build_settings.h"
#include "ui/controls.h"

namespace ui {

namespace {

// The links' byte counters, by link (the LCD's TX, RX1, RX2).
std::array<int64_t, core::kLinkCount> byteCounters(const LinkReadings& links) {
  std::array<int64_t, core::kLinkCount> counters{};
  for (const core::LinkId link : core::kAllLinks) counters[core::linkIndex(link)] = links[link].bytes;
  return counters;
}

// A link's meter as the meter window draws it.
MeterValues meterValues(const core::LinkSnapshot& link) {
  return MeterValues{link.levels.rms, link.levels.peak, core::linkStateNumber(link.state)};
}

// Gives no value for a negative selection or one past the end: with three items, 0 to 2 return
// their text, while -1 and 3 return nullopt.
std::optional<std::string> selectedText(const audio::ComboList& list) {
  if (list.selected < 0 || static_cast<size_t>(list.selected) >= list.items.size()) return std::nullopt;
  return list.items[static_cast<size_t>(list.selected)];
}

// An output list's choice: its selected item without the missing mark.
std::optional<std::string> selectedOutput(const audio::ComboList& list) {
  const auto item = selectedText(list);
  if (!item) return std::nullopt;
  return audio::outputChoice(*item);
}

}  // namespace

// The shell, program and configuration are held by reference, so all three must outlive this
// object. Nothing is read from them here; that waits for start(), when the controls exist.
MainWindowLogic::MainWindowLogic(WindowShell& shell, Program& program, core::GlobalConfig& config)
    : shell_(shell), program_(program), config_(config), tray_(shell) {}

// ---- start-up -------------------------------------------------------------------

void MainWindowLogic::start() {
  // loadAndApplyConfig: the file into the global configuration, the three
  // IDs into the main window's hidden fields.
  const core::config& c = config_.load();
  // These fields are read back by windowValues(), so they must be filled before anything saves or
  // starts a link from the window.
  for (const core::LinkId link : core::kAllLinks) shell_.setText(linkControls(link).idField, c.id(link));

  // Replaces the member built with false, now that the stored setting is known.
  autoConnect_ = AutoConnect(c.AutoConnect);

  // initDeviceCombos: the lists in their loading state.
  shell_.setList(kInputListID, audio::loadingInputList());
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    const core::LinkId link = core::receiveLink(k);
    shell_.setList(linkControls(link).deviceList, audio::savedOutputList(c.output(link)));
  }

  // createLCD's first sample (the panel takes it when it is made; without a
  // panel there is nothing to sample for).
  if (shell_.exists(kLcdID)) {
    // Without a panel lcd_ stays empty, which updateLCD() and lcdView() both test for.
    lcd_.emplace(byteCounters(program_.readLinks()));
  }
  updateButtons();
}

// Run after start(), since the input scan is given the codec from the loaded configuration. The
// ready flags stay false until inputsScanned() and outputsScanned() are called.
void MainWindowLogic::startBackgroundTasks() {
  program_.scanInputs(config_.get().Codec);
  scanOutputs();
  program_.checkUpdatesLater();
}

void MainWindowLogic::scanOutputs() {
  // Set before the request goes out: if the result were reported during the call, setting it
  // afterwards would leave the flag true and timer() would stop rescanning.
  outputScanPending_ = true;
  ticksSinceOutputScan_ = 0;
  program_.scanOutputs();
}

// ---- commands ---------------------------------------------------------------------

void MainWindowLogic::command(int id, Notification notification) {
  if (notification != Notification::clicked) {
    // The operator picked another item in one of the three lists.
    if (notification == Notification::selectionChanged) saveConfigFromUI();
    return;
  }
  // Each receive link's button pair is matched through the control table; a match returns at once,
  // so the switch sees only the remaining identifiers.
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    const core::LinkId link = core::receiveLink(k);
    if (id == linkControls(link).connect) return startReceiveFromUI(link);
    if (id == linkControls(link).stop) return program_.stopReceive(link);
  }
  switch (id) {
    case kSendConnectID: return startSendFromUI();
    case kSendStopID: return program_.stopSend();
    case kTrayButtonID: return tray_.sendToTray();
    case kSettingsButtonID: return openSettings();
    default: return;
  }
}

// Snapshot of the controls, shared by saving and by both kinds of start. Outputs come without
// their missing mark, and an unselected list yields no value rather than an empty string.
// inputsReady goes along because the input list holds only its loading entry until the first scan
// reports.
WindowValues MainWindowLogic::windowValues() {
  WindowValues v;
  v.input = selectedText(shell_.list(kInputListID));
  v.inputsReady = inputsReady_;
  v.sendID = shell_.text(kSendIDFieldID);
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    const LinkControlIDs& controls = linkControls(core::receiveLink(k));
    v.output[k] = selectedOutput(shell_.list(controls.deviceList));
    v.recvID[k] = shell_.text(controls.idField);
  }
  return v;
}

// The ui:: qualifier is needed: inside the class the plain name finds this member, which hides the
// free function.
void MainWindowLogic::saveConfigFromUI() { ui::saveConfigFromUI(config_, windowValues()); }

// After a successful start the buttons are updated at once, without waiting for a posted refresh.
// The other outcomes leave the button states as they are.
void MainWindowLogic::act(const StartResult& result) {
  switch (result.outcome) {
    case StartOutcome::openSettings: return openSettings();
    case StartOutcome::message: return shell_.messageBox(result.message, kMessageCaption);
    case StartOutcome::alreadyRunning: return;
    case StartOutcome::started: return updateButtons();
  }
}

void MainWindowLogic::startSendFromUI() {
  SendWindowValues values;
  values.window = windowValues();
  // Copied from the snapshot instead of read again, so both fields hold the same selection.
  values.input = values.window.input;
  values.inputsReady = inputsReady_;
  values.inputNames = inputNames_;
  act(program_.startSend(values));
}

void MainWindowLogic::startReceiveFromUI(core::LinkId link) {
  const std::size_t k = core::receiveIndex(link);
  ReceiveWindowValues values;
  values.window = windowValues();
  values.streamID = values.window.recvID[k];
  values.sendID = values.window.sendID;
  values.outputPosition = shell_.list(linkControls(link).deviceList).selected;
  // No selection becomes an empty string here; outputPosition still carries the list's raw
  // selection index.
  values.output = values.window.output[k].value_or(std::string());
  values.outputsReady = outputsReady_;
  act(program_.startReceive(link, values));
}

// ---- updateButtons ----------------------------------------------------------------

void MainWindowLogic::updateButtons() {
  // The send button's existence stands for all six; the others are not tested one by one.
  if (!shell_.exists(kSendConnectID)) return;
  const LinkReadings links = program_.readLinks();
  LinkButtonInputs in;
  in.sendActive = links[core::LinkId::send].active ? 1 : 0;
  in.inputsReady = inputsReady_;
  in.haveInputNames = !inputNames_.empty();
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    const core::LinkId link = core::receiveLink(k);
    in.wanted[k] = links[link].active;
    in.outputSelected[k] = shell_.list(linkControls(link).deviceList).selected;
  }
  in.outputsReady = outputsReady_;
  const LinkButtonEnables e = linkButtonEnables(in);
  std::vector<std::pair<int, bool>> buttons;
  for (const core::LinkId link : core::kAllLinks) {
    buttons.push_back({linkControls(link).connect, e[link].connect});
    buttons.push_back({linkControls(link).stop, e[link].stop});
  }
  // All states are set before the first redraw. The redraw is needed because the owner-drawn
  // colours depend on the disabled state.
  for (const auto& [id, on] : buttons) shell_.enable(id, on);
  for (const auto& [id, on] : buttons) shell_.redraw(id);
}

// ---- posted messages ---------------------------------------------------------------

void MainWindowLogic::refresh() {
  updateButtons();
  shell_.redrawMainWindow();
}

void MainWindowLogic::inputsScanned() {
  // inputsReady_ is passed before it is set below, so the call can tell the first scan (false)
  // from later ones (true). Setting it earlier would lose that difference.
  const audio::AppliedInputs applied = audio::applyScannedInputs(
      program_.scannedInputs(), config_.get().Input, inputsReady_, shell_.list(kInputListID));
  inputNames_ = applied.inputNames;
  shell_.setList(kInputListID, applied.list);
  // Set even when the scan found nothing; updateButtons() passes the empty name list on separately
  // as haveInputNames.
  inputsReady_ = true;
  updateButtons();
  shell_.redrawMainWindow();
}

void MainWindowLogic::outputsScanned() {
  // Lets timer() count again. The count was zeroed at the request and does not advance while a
  // scan is pending, so the next scan comes 75 ticks (3 s) after this result, however long the
  // scan took.
  outputScanPending_ = false;
  const std::vector<std::string> scanned = program_.scannedOutputs();
  const bool reachable = program_.outputsReachable();
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    const int id = linkControls(core::receiveLink(k)).deviceList;
    const audio::ComboList now = shell_.list(id);
    const audio::ComboList next = audio::applyScannedOutputs(scanned, now, reachable);
    // The rescans find the same devices nearly every time: a list the
    // operator may have open is only touched when something changed.
    if (next.items != now.items || next.selected != now.selected) shell_.setList(id, next);
  }
  outputsReady_ = true;
  updateButtons();
}

void MainWindowLogic::trayCallback(TrayEvent event) { tray_.callback(event); }

namespace {

// The update notices' boxes, owned by the settings window while it is open.
class NoticeDialogs final : public update::UpdateDialogs {
 public:
  explicit NoticeDialogs(WindowShell& shell) : shell_(shell) {}
  bool settingsWindowOpen() const override { return shell_.settingsWindowOpen(); }
  update::BoxAnswer showBox(const update::UpdateBox& box) override { return shell_.updateBox(box); }

 private:
  WindowShell& shell_;
};

}  // namespace

void MainWindowLogic::updateNotice() {
  // Lives only for this call, so the program must be finished with it on return.
  NoticeDialogs dialogs(shell_);
  program_.showUpdateNotice(dialogs);
}

void MainWindowLogic::taskbarCreated() { tray_.taskbarCreated(); }

void MainWindowLogic::close() {
  // The save reads the lists and ID fields, so the controls must still exist at this point.
  saveConfigFromUI();
  program_.stopSend();
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) program_.stopReceive(core::receiveLink(k));
}

void MainWindowLogic::destroyed() {
  tray_.windowDestroyed();
  shell_.quit();
}

// ---- the timer ------------------------------------------------------------------------

void MainWindowLogic::timer() {
  // Devices come and go, and at log-on the sound server may come up after
  // the window: the output lists look again now and then, so that a device
  // (or the server) that appears shows up without a restart.
  if (!outputScanPending_ && ++ticksSinceOutputScan_ >= kOutputRescanTicks) scanOutputs();
  maybeAutoConnect(program_.readLinks());
  // Each step reads the links when it runs: the automatic connection may
  // just have started one.
  updateLCD(program_.readLinks());
  // Runs before the meters are read, so that levels it expires show in this same tick.
  program_.expireStaleMeters();
  updateMeterWindows(program_.readLinks());
}

void MainWindowLogic::maybeAutoConnect(const LinkReadings& links) {
  // Skips reading the ID fields on each tick once no automatic connection is pending.
  if (!autoConnect_.pending()) return;
  AutoConnectInputs in;
  in.inputsReady = inputsReady_;
  in.outputsReady = outputsReady_;
  in.config = &config_.get();
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    const core::LinkId link = core::receiveLink(k);
    in.recvField[k] = shell_.text(linkControls(link).idField);
    in.wanted[k] = links[link].active;
  }
  in.haveInputNames = !inputNames_.empty();
  in.sendActive = links[core::LinkId::send].active ? 1 : 0;
  const AutoConnectPlan plan = autoConnect_.tick(in);
  // Exactly as the connect buttons: each start makes its own checks.
  if (plan.startSend) startSendFromUI();
  // The plan was made before the send link was started; the receive links follow it in index order
  // without planning again.
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    if (plan.startRecv[k]) startReceiveFromUI(core::receiveLink(k));
  }
}

// Shared by the tick and by painting, so both derive codec and bit rate in the same way from the
// live and the configured values.
LcdReading MainWindowLogic::lcdReading(const LinkReadings& links) const {
  const core::config& c = config_.get();
  LcdReading r;
  const core::LinkSnapshot& send = links[core::LinkId::send];
  r.counters = byteCounters(links);
  for (const core::LinkId link : core::kAllLinks) r.levels[core::linkIndex(link)] = links[link].levels.rms;
  r.bitrate = shownBitrate(send.active, send.bitrateKbps, c.Bitrate);
  r.codec = displayCodec(send.active, send.codec, c.Codec);
  return r;
}

void MainWindowLogic::updateLCD(const LinkReadings& links) {
  // Both tests matter: lcd_ is filled only if the panel existed in start(), and the panel may be
  // gone by now.
  if (!lcd_ || !shell_.exists(kLcdID)) return;
  if (lcd_->update(lcdReading(links))) shell_.redraw(kLcdID);
}

void MainWindowLogic::updateMeterWindows(const LinkReadings& links) {
  for (const core::LinkId link : core::kAllLinks) {
    const int meter = linkControls(link).meter;
    // Tested first, so the change detector is not asked about a meter that cannot be redrawn.
    if (!shell_.exists(meter)) continue;
    if (meters_.changed(link, meterValues(links[link]))) shell_.redraw(meter);
  }
}

// ---- painting ---------------------------------------------------------------------------

MainWindowView MainWindowLogic::view() {
  // One reading serves all the fields, so the states, codec and bit rate belong to the same
  // moment. The logo, icon and paint rectangle keep their defaults here.
  const LinkReadings links = program_.readLinks();
  MainWindowView v;
  const core::LinkSnapshot& send = links[core::LinkId::send];
  v.sendState = core::linkStateNumber(send.state);
  v.activeCodec = send.codec;
  v.activeBitrate = send.bitrateKbps;
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    v.recvState[k] = core::linkStateNumber(links[core::receiveLink(k)].state);
  }
  v.contactPhone = divadir::build::kContactPhone;
  return v;
}

MeterValues MainWindowLogic::meterNow(core::LinkId link) {
  return meterValues(program_.readLinks()[link]);
}

// Does not call update(), so a repaint between ticks adds no sample to the model. Without a model
// only the codec and bit rate are filled in.
LcdView MainWindowLogic::lcdView() {
  const LcdReading now = lcdReading(program_.readLinks());
  if (!lcd_) {
    LcdView v;
    v.codec = now.codec;
    v.bitrate = now.bitrate;
    return v;
  }
  return lcd_->view(now.codec, now.bitrate);
}

// ---- the wheel ------------------------------------------------------------------------------

void MainWindowLogic::wheelOverClosedList(int listID) {
  (listID == kOutput1ListID ? output1Wheel_ : inputWheel_).closed();
}

// Each list has its own accumulator, so part of a notch over one does not count towards the other.
// An identifier other than kOutput1ListID goes to the input list's.
int MainWindowLogic::wheelOverOpenList(int listID, int16_t delta) {
  return (listID == kOutput1ListID ? output1Wheel_ : inputWheel_).add(delta);
}

}  // namespace ui
