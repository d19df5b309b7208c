// What the "Conectar IP" buttons do before a link starts: the checks of the
// window's fields in their order, the save of the configuration, and the
// typed start of the link. The window programs and the headless runner both
// start their links through here, so a start is refused, saved and reported
// the same way whoever asks.
#pragma once

#include "core/config.h"
#include "receive/receivers.h"
#include "send/send_control.h"
#include "ui/window_values.h"

namespace app {

inline constexpr const char* kWaitInputsText = "Aguarde ou verifique a lista de entradas de áudio.";
inline constexpr const char* kDistinctIDsText = "Use IDs diferentes para envio e retorno.";
inline constexpr const char* kWaitOutputsText = "Aguarde a listagem das saídas de áudio.";

// The values a start reads from the window and what it decided live with
// the window's values (ui/window_values.h), so the window logic can hand
// them over without knowing the engine.
using ui::ReceiveWindowValues;
using ui::SendWindowValues;
using ui::StartOutcome;
using ui::StartResult;

// The checks of `startSendFromUI` alone, in its order: nullopt when the
// start would go ahead, else the refusal (openSettings or a message).
// Nothing is saved or started.
std::optional<StartResult> refuseSendStart(const SendWindowValues& values);

// `startSendFromUI`, on the window thread: the checks, the configuration
// save, then the send link's start with the saved codec, bit rate and latency.
StartResult startSendFromUI(send::SendControl& control, const SendWindowValues& values,
                            core::GlobalConfig& config);

// The checks of `startReceiveFromUI` alone, in its order; nothing is saved
// or started. A front that starts several links at once checks them all
// first, so that a refused one leaves config.ini as it was.
std::optional<StartResult> refuseReceiveStart(const receive::Receivers& receivers, const ReceiveWindowValues& values);

// A receive link's `start`, on the window thread: the checks, the
// configuration save, then the link's start with the saved latency.
StartResult startReceiveFromUI(receive::Receivers& receivers, core::LinkId link, const ReceiveWindowValues& values,
                               core::GlobalConfig& config);

}  // namespace app
