// divadir-cli's command line: what `run` was asked to do, checked by the
// same rules the settings window applies to its fields.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/link_id.h"
#include "core/link_values.h"

namespace app {

inline constexpr int kExitUsage = 2;

// The usage text, with a --receiveN [--outputN] pair per receive link.
std::string cliUsageText();

// A receive link's options: "--receive1", "--output1" for receive index 0.
std::string receiveOption(std::size_t receiveIndex);
std::string outputOption(std::size_t receiveIndex);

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
  // Each receive link's stream ID to read and output list's text, by receiveIndex.
  std::optional<core::StreamId> receive[core::kReceiveLinkCount];
  std::optional<std::string> output[core::kReceiveLinkCount];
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
