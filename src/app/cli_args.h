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
  // The links' SRT passphrase, from the first line of --passphrase-file's
  // file (never taken on the command line, where every local user could
  // read it), and the AES key length in bytes.
  std::optional<core::Passphrase> passphrase;
  std::optional<core::KeyLength> keyLength;
  // The status server's address for this run (app::parseStatusAddress);
  // config.ini's status_address when not given. Not saved.
  std::optional<std::string> status;
  // The links' second path: path B's audio server (core::validServerHost)
  // and each path's local source address (core::checkSourceAddress); empty
  // turns either off. Saved with the other settings, as config.ini's
  // server_b, source_a, source_b.
  std::optional<std::string> serverB;
  std::optional<std::string> sourceA;
  std::optional<std::string> sourceB;
};

inline constexpr const char* kPassphraseFileUnreadableText = "não foi possível ler o arquivo da senha";

// The passphrase in a file: its first line without the line break. The
// errors name the file, never what it holds.
base::Result<core::Passphrase> readPassphraseFile(const std::string& file);

// Why `run`'s arguments were refused: the usage text, or one of the
// program's messages (printed on a line of its own).
struct RunArgsRefused {
  bool usage = false;
  std::string message;
};

// `run`'s arguments after the word "run".
std::variant<RunArgs, RunArgsRefused> parseRunArgs(const std::vector<std::string>& args);

}  // namespace app
