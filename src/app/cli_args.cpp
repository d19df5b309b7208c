/*
 * Turns the arguments of the run command into checked settings, or into a refusal that either asks
 * for the usage text or carries a message about one value. Most values are checked as they are
 * read, while the stream IDs and the rules between options wait until all arguments are in, so
 * options may come in any order. The numbered option names come from two small functions that both
 * the parser and the usage text call, which keeps the two in step with the number of receive
 * links.
 */
#include "app/cli_args.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "app/status_server.h"
#include "base/text.h"
#include "core/link_paths.h"
#include "divadir/build_settings.h"

namespace app {

base::Result<core::Passphrase> readPassphraseFile(const std::string& file) {
  // UTF-8, as every argument arrives (see base::Utf8Arguments on Windows).
  std::ifstream in(std::filesystem::path(std::u8string(file.begin(), file.end())), std::ios::binary);
  // Only the first line counts. An empty file fails in getline and is reported as unreadable,
  // while a blank first line goes on to the passphrase's own check. The file is opened as binary,
  // so a Windows line ending leaves a '\r' to remove; other spaces are kept.
  std::string line;
  if (!in.is_open() || !std::getline(in, line)) return base::fail(std::string(kPassphraseFileUnreadableText) + ": " + file);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return core::Passphrase::from(line);
}

// Indexes start at 0 and option numbers at 1: index 0 gives "--receive1".
std::string receiveOption(std::size_t receiveIndex) {
  return std::string("--receive").append(std::to_string(receiveIndex + 1));
}
std::string outputOption(std::size_t receiveIndex) {
  return std::string("--output").append(std::to_string(receiveIndex + 1));
}

std::string cliUsageText() {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on chains of
  // string additions.
  std::string text =
      "uso: divadir-cli run [--server HOST] [--send ID] [--codec opus|aac] [--bitrate KBPS]\n"
      "                     [--latency MS] [--input NOME]\n"
      "                     ";
  for (std::size_t r = 0; r < core::kReceiveLinkCount; ++r) {
    if (r > 0) text += ' ';
    // The output stands inside the brackets of its receive link because it is refused without one.
    text.append("[").append(receiveOption(r)).append(" ID [").append(outputOption(r)).append(" NOME]]");
  }
  text += "\n                     [--passphrase-file ARQUIVO] [--key-length 16|24|32]";
  text += "\n                     [--status HOST:PORTA]";
  text += "\n                     [--server-b HOST] [--source-a ENDEREÇO] [--source-b ENDEREÇO]";
  text += "\n                     (pelo menos um de --send";
  for (std::size_t r = 0; r < core::kReceiveLinkCount; ++r) text.append(", ").append(receiveOption(r));
  text += ")\n     divadir-cli devices\n";
  return text;
}

namespace {

// The receive index of a --receiveN or --outputN option (`option` one of the
// two makers above), or none.
std::optional<std::size_t> receiveIndexOf(std::string_view opt, std::string (*option)(std::size_t)) {
  // Compares whole names, so "--receive0", "--receive01" or a number above the last link matches
  // nothing and ends in the usage text.
  for (std::size_t r = 0; r < core::kReceiveLinkCount; ++r) {
    if (opt == option(r)) return r;
  }
  return std::nullopt;
}

}  // namespace

std::variant<RunArgs, RunArgsRefused> parseRunArgs(const std::vector<std::string>& args) {
  // The flag tells the two refusals apart: true for a command line of the wrong shape, with no
  // message, and false for a value that failed its check, with the reason.
  const RunArgsRefused usage{true, {}};
  const auto refuse = [](std::string message) { return RunArgsRefused{false, std::move(message)}; };

  RunArgs a;
  a.server = divadir::build::kAudioServerHost;
  // The IDs as given; checked once every option has been read.
  std::optional<std::string> send;
  std::optional<std::string> receive[core::kReceiveLinkCount];
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view opt = args[i];
    // Each option takes exactly one value, so a last option without one is a usage error, whatever
    // its name.
    if (i + 1 >= args.size()) return usage;
    // Steps past the value, so the loop goes on at the next option. A repeated option overwrites
    // the earlier value.
    const std::string& value = args[++i];
    if (opt == "--server") {
      if (auto ok = core::checkServerHost(value); !ok) return refuse(ok.error().text);
      a.server = value;
    } else if (opt == "--server-b") {
      // Empty: one path (so a saved server_b can be turned off from here).
      if (auto ok = core::checkServerHost(value); !ok && !value.empty()) return refuse(ok.error().text);
      a.serverB = value;
    } else if (opt == "--source-a" || opt == "--source-b") {
      if (auto ok = core::checkSourceAddress(value); !ok) return refuse(ok.error().text);
      (opt == "--source-a" ? a.sourceA : a.sourceB) = value;
    } else if (opt == "--send") {
      send = value;
    } else if (opt == "--codec") {
      auto codec = core::Codec::parse(value);
      if (!codec) return refuse(codec.error().text);
      a.codec = *codec;
    } else if (opt == "--bitrate") {
      auto bitrate = core::Bitrate::parse(value);
      if (!bitrate) return refuse(bitrate.error().text);
      a.bitrate = *bitrate;
    } else if (opt == "--latency") {
      auto latency = core::Latency::parse(value);
      if (!latency) return refuse(latency.error().text);
      a.latency = *latency;
    } else if (opt == "--passphrase-file") {
      auto passphrase = readPassphraseFile(value);
      if (!passphrase) return refuse(passphrase.error().text);
      a.passphrase = std::move(*passphrase);
    } else if (opt == "--key-length") {
      auto keyLength = core::KeyLength::parse(value);
      if (!keyLength) return refuse(keyLength.error().text);
      a.keyLength = *keyLength;
    } else if (opt == "--status") {
      // The parsed address is used only as a check; the settings keep the text as given.
      if (auto ok = parseStatusAddress(value); !ok) return refuse(ok.error().text);
      a.status = value;
    } else if (opt == "--input") {
      a.input = value;
    } else if (const auto r = receiveIndexOf(opt, receiveOption)) {
      // Stored by index and still unchecked, so an output option may come before its receive
      // option.
      receive[*r] = value;
    } else if (const auto r = receiveIndexOf(opt, outputOption)) {
      a.output[*r] = value;
    } else {
      return usage;
    }
  }
  // An ID given as an empty string counts as given here, so it gets the message of the ID check
  // below and not the usage text.
  if (!send && std::ranges::none_of(receive, [](const auto& id) { return id.has_value(); })) return usage;
  for (std::size_t r = 0; r < core::kReceiveLinkCount; ++r) {
    if (a.output[r] && !receive[r]) return usage;
  }
  // An empty ID would open the settings window; here it is refused as invalid.
  const auto check = [](const std::optional<std::string>& given, std::optional<core::StreamId>& into) {
    // An option that was not given is no error and leaves its ID unset, which is how the settings
    // tell that a link was not asked for.
    if (!given) return base::Status();
    // Spaces around the ID are dropped before the check, so " studio " is taken as "studio".
    auto id = core::StreamId::from(base::trimSpace(*given));
    if (!id) return base::Status(std::unexpected(id.error()));
    into = std::move(*id);
    return base::Status();
  };
  if (auto st = check(send, a.send); !st) return refuse(st.error().text);
  // The send ID is checked first and then the receive IDs in order; the first bad one decides the
  // message.
  for (std::size_t r = 0; r < core::kReceiveLinkCount; ++r) {
    if (auto st = check(receive[r], a.receive[r]); !st) return refuse(st.error().text);
  }
  return a;
}

}  // namespace app
