// divadir-cli's command line: what `run` was asked to do, checked by the
// same rules the settings window applies to its fields.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/link_id.h"
#include "core/link_values.h"

namespace app {

inline constexpr int kExitUsage = 2;

inline constexpr const char* kCliUsageText =
    "uso: divadir-cli run [--server HOST] [--send ID] [--codec opus|aac] [--bitrate KBPS]\n"
    "                     [--latency MS] [--input NOME]\n"
    "                     [--receive1 ID [--output1 NOME]] [--receive2 ID [--output2 NOME]]\n"
    "                     [--status HOST:PORTA]\n"
    "                     (pelo menos um de --send, --receive1, --receive2)\n"
    "     divadir-cli devices\n";

// What a command line gave. An option it did not give leaves the saved
// setting (config.ini) in force for the run and unchanged on disk, as the
// window would leave it.
struct RunArgs {
  std::string server;  // the build's audio server unless --server (core::validServerHost)
  std::optional<core::StreamId> send;
  std::optional<core::Codec> codec;
  std::optional<core::Bitrate> bitrate;
  std::optional<core::Latency> latency;
  std::optional<std::string> input;  // the input list's text
  // Receive links 1 and 2: the stream ID to read and the output list's text.
  std::optional<core::StreamId> receive[core::kReceiveLinkCount];
  std::optional<std::string> output[core::kReceiveLinkCount];
  // The status server's address for this run (app::parseStatusAddress);
  // config.ini's status_address when not given. Not saved.
  std::optional<std::string> status;
};

// Why `run`'s arguments were refused: the usage text, or one of the
// program's messages (printed on a line of its own).
struct RunArgsRefused {
  bool usage = false;
  std::string message;
};

// `run`'s arguments after the word "run".
std::variant<RunArgs, RunArgsRefused> parseRunArgs(const std::vector<std::string>& args);

}  // namespace app
