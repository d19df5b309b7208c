/*
 * Turns the window's values into a started link, or into the reason why it may not start. Each
 * start function first runs its refuse function, and only when that returns nullopt does it save
 * the configuration, build a typed request and hand it to the send control or the receivers. IDs
 * are trimmed again at each use, so the check and the request must trim in the same way.
 */
#include "app/link_commands.h"

#include "base/text.h"
#include "core/link_values.h"
#include "core/session_log.h"
#include "receive/vlc_api.h"
#include "ui/view_logic.h"

namespace app {

std::optional<StartResult> refuseSendStart(const SendWindowValues& values) {
  const std::string input = values.input.value_or("");
  const std::string sendID = base::trimSpace(values.window.sendID);

  if (sendID.empty()) return StartResult{StartOutcome::openSettings, {}};
  // An absent input was turned into an empty string above, so both cases get the same message. The
  // missing ID is tested first and therefore wins when both are wrong.
  if (input.empty() || !values.inputsReady || values.inputNames.empty()) {
    return StartResult{StartOutcome::message, kWaitInputsText};
  }
  // Blank receive IDs are skipped, and the comparison is made after trimming: " estudio " typed
  // here collides with a send ID of "estudio".
  for (const std::string& typed : values.window.recvID) {
    const std::string recvID = base::trimSpace(typed);
    if (!recvID.empty() && recvID == sendID) return StartResult{StartOutcome::message, kDistinctIDsText};
  }
  // The settings window never lets such an ID through; a hand-edited
  // config.ini can, and the audio server would refuse it on every retry.
  if (auto id = core::StreamId::from(sendID); !id) return StartResult{StartOutcome::message, id.error().text};
  return std::nullopt;
}

StartResult startSendFromUI(send::SendControl& control, const SendWindowValues& values,
                            core::GlobalConfig& config) {
  if (auto refused = refuseSendStart(values)) return *refused;

  // The save must come before the request, which reads codec, bit rate and latency back from the
  // configuration. A start answered with alreadyRunning has therefore still saved the window's
  // values.
  ui::saveConfigFromUI(config, values.window);

  const core::config& saved = config.get();
  // Dereferencing the ID relies on refuseSendStart having accepted the same trimmed text just
  // before.
  const send::SendRequest request{values.input.value_or(""),
                                  *core::StreamId::from(base::trimSpace(values.window.sendID)),
                                  core::codecOf(saved), core::bitrateOf(saved), core::latencyOf(saved)};
  if (!control.start(request)) return {StartOutcome::alreadyRunning, {}};
  return {StartOutcome::started, {}};
}

std::optional<StartResult> refuseReceiveStart(const receive::Receivers& receivers,
                                              const ReceiveWindowValues& values) {
  const std::string streamID = base::trimSpace(values.streamID);
  const std::string sendID = base::trimSpace(values.sendID);

  if (streamID.empty()) return StartResult{StartOutcome::openSettings, {}};
  // Byte for byte: "abc" and "ABC" are different links on the server.
  if (!sendID.empty() && sendID == streamID) return StartResult{StartOutcome::message, kDistinctIDsText};
  // Only a position of 1 or more needs the finished list; with 0 or less the start goes ahead
  // while outputs are still being listed.
  if (values.outputPosition >= 1 && !values.outputsReady) return StartResult{StartOutcome::message, kWaitOutputsText};
  // The operator gets the plain failure text; the log says what is missing
  // and where it was looked for, so a station can see why.
  if (auto found = receive::findVLCFolder(receivers.runtimeDir()); !found) {
    // A log that cannot be opened only loses the line; the refusal below is returned either way.
    if (auto log = core::openLogIn(receivers.logDir())) {
      log.printf("Recepção: %s; %s\n", found.error().text.c_str(),
                 receive::vlcSearchText(receivers.runtimeDir()).c_str());
    }
    return StartResult{StartOutcome::message, ui::kStatusFailed};
  }
  // Tested last, so a missing VLC folder is reported before a malformed ID. startReceiveFromUI
  // dereferences the same conversion without asking again.
  if (auto id = core::StreamId::from(streamID); !id) return StartResult{StartOutcome::message, id.error().text};
  return std::nullopt;
}

StartResult startReceiveFromUI(receive::Receivers& receivers, core::LinkId link, const ReceiveWindowValues& values,
                               core::GlobalConfig& config) {
  if (auto refused = refuseReceiveStart(receivers, values)) return *refused;

  ui::saveConfigFromUI(config, values.window);

  const receive::ReceiveRequest request{*core::StreamId::from(base::trimSpace(values.streamID)),
                                        core::latencyOf(config.get()), values.output};
  if (!receivers.start(link, request)) return {StartOutcome::alreadyRunning, {}};
  return {StartOutcome::started, {}};
}

}  // namespace app
