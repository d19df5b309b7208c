// Reading what divadir-cli leaves behind, on both platforms: its JSON lines
// and the session log of the installation it ran as.
//
//   fixture::jsonInt(line, "state"), fixture::jsonNumber(line, "kbps")
//   fixture::readFile(fixture::cliLogFile(appData))
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fixture {

// The session log of the installation whose LOCALAPPDATA is `localAppData`.
std::filesystem::path cliLogFile(const std::filesystem::path& localAppData);

// The start of the CLI's JSON lines of one kind: {"event":"KIND".
std::string eventTag(std::string_view kind);
// The start of one link's lines of that kind, {"event":"KIND","link":"LINK",
// and with a state (>= 0) up to its comma: ...,"state":N,
std::string linkTag(std::string_view kind, std::string_view link, int state = -1);

// The number after "key": in one JSON line; nullopt when the key is absent.
std::optional<double> jsonNumber(const std::string& line, std::string_view key);
std::optional<long long> jsonInt(const std::string& line, std::string_view key);

// The meters' level (0..1000, the "rms" of the JSON lines) for an RMS of
// `dbfs`: dBFS = level × 48 / 1000 − 48.
inline constexpr double kMeterLevelPerDb = 1000.0 / 48.0;
inline constexpr double meterLevel(double dbfs) { return (dbfs + 48.0) * kMeterLevelPerDb; }

}  // namespace fixture
