// saveConfigFromUI: what the main window's controls hold when the settings
// are saved (before every link start, and on every list change), and the
// configuration that saving makes of them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/link_id.h"

namespace ui {

// What the main window shows when its settings are saved. A list with no
// selection is nullopt.
struct WindowValues {
  std::optional<std::string> input;    // selected text of the input list
  bool inputsReady = false;            // the input list holds scanned names
  // Each receive link's output list, by receiveIndex.
  std::array<std::optional<std::string>, core::kReceiveLinkCount> output;
  std::string sendID;  // texts of the ID fields, as typed
  std::array<std::string, core::kReceiveLinkCount> recvID;  // by receiveIndex
};

// What "Conectar IP" of the send link reads from the window.
struct SendWindowValues {
  std::optional<std::string> input;     // selected text of the input list
  bool inputsReady = false;             // the input list holds scanned names
  std::vector<std::string> inputNames;  // the names last applied to the input list
  WindowValues window;                  // everything a configuration save takes
};

// What "Conectar IP" of a receive link reads from the window.
struct ReceiveWindowValues {
  std::string streamID;       // the link's ID field, as typed
  std::string sendID;         // the send ID field, as typed
  int outputPosition = -1;    // selected position of the link's output list; −1 none
  std::string output;         // the choice it stands for (audio::outputChoice); empty: none
  bool outputsReady = false;  // the output lists hold scanned names
  WindowValues window;        // everything a configuration save takes
};

// What a start decided; the window acts on it.
enum class StartOutcome {
  openSettings,    // no ID: the settings window opens, no message
  message,         // a message box with `message`; nothing saved, nothing started
  alreadyRunning,  // configuration saved, nothing else
  started,
};

struct StartResult {
  StartOutcome outcome = StartOutcome::started;
  std::string message;
};

// The configuration that saving from the window produces from the current
// one: list choices and trimmed IDs taken over, the three normalised values
// made effective, the switches kept.
core::config configFromWindowValues(const core::config& current, const WindowValues& window);

// saveConfigFromUI: takes the window's values into the global configuration
// and writes the file.
void saveConfigFromUI(core::GlobalConfig& config, const WindowValues& window);

}  // namespace ui
