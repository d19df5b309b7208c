#include "app/cli_args.h"

#include <string_view>

#include "app/status_server.h"
#include "base/text.h"
#include "divadir/build_settings.h"

namespace app {

std::variant<RunArgs, RunArgsRefused> parseRunArgs(const std::vector<std::string>& args) {
  const RunArgsRefused usage{true, {}};
  const auto refuse = [](std::string message) { return RunArgsRefused{false, std::move(message)}; };

  RunArgs a;
  a.server = divadir::build::kAudioServerHost;
  // The IDs as given; checked once every option has been read.
  std::optional<std::string> send;
  std::optional<std::string> receive[2];
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view opt = args[i];
    if (i + 1 >= args.size()) return usage;
    const std::string& value = args[++i];
    if (opt == "--server") {
      if (auto ok = core::checkServerHost(value); !ok) return refuse(ok.error().text);
      a.server = value;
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
    } else if (opt == "--status") {
      if (auto ok = parseStatusAddress(value); !ok) return refuse(ok.error().text);
      a.status = value;
    } else if (opt == "--input") {
      a.input = value;
    } else if (opt == "--receive1" || opt == "--receive2") {
      receive[opt.back() - '1'] = value;
    } else if (opt == "--output1" || opt == "--output2") {
      a.output[opt.back() - '1'] = value;
    } else {
      return usage;
    }
  }
  if (!send && !receive[0] && !receive[1]) return usage;
  for (int k = 0; k < 2; ++k) {
    if (a.output[k] && !receive[k]) return usage;
  }
  // An empty ID would open the settings window; here it is refused as invalid.
  const auto check = [](const std::optional<std::string>& given, std::optional<core::StreamId>& into) {
    if (!given) return base::Status();
    auto id = core::StreamId::from(base::trimSpace(*given));
    if (!id) return base::Status(std::unexpected(id.error()));
    into = std::move(*id);
    return base::Status();
  };
  for (auto [given, into] : {std::pair{&send, &a.send}, std::pair{&receive[0], &a.receive[0]},
                             std::pair{&receive[1], &a.receive[1]}}) {
    if (auto st = check(*given, *into); !st) return refuse(st.error().text);
  }
  return a;
}

}  // namespace app
