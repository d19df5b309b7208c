// The operator's settings: the `config` record, config.ini, and the global
// configuration that the window thread owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/link_values.h"

namespace core {

// Field order and names are those of config.ini's documentation; the record
// may hold raw values, so readers of Bitrate, LatencyMS and Codec go through
// bitrateOf, latencyOf and codecOf below.
struct config {
  bool AutoSend = false;
  bool AutoRecv1 = false;
  bool AutoRecv2 = false;
  int64_t LatencyMS = 0;
  bool StartWindows = false;
  bool AutoConnect = false;
  std::string Codec;
  std::string Input;
  std::string Output;
  std::string Output2;
  std::string SendID;
  std::string RecvID;
  std::string RecvID2;
  int64_t Bitrate = 0;
  // Seconds of silence on a connected link before the dead-air alarm
  // ("dead_air_seconds"); 0 is off. Newer than the fourteen keys above:
  // written only when set, so a file without it stays as older versions
  // wrote it, and older versions skip the key as unknown.
  int64_t DeadAirSeconds = 0;

  bool operator==(const config&) const = default;
};

// Effective values: what every reader uses in place of the raw fields.
inline Bitrate bitrateOf(const config& c) { return Bitrate::orDefault(c.Bitrate); }
inline Latency latencyOf(const config& c) { return Latency::orDefault(c.LatencyMS); }
inline Codec codecOf(const config& c) { return Codec::fromName(c.Codec); }
// The longest dead-air time taken: a day. Anything outside 1 … a day is off.
inline constexpr int64_t kDeadAirMaxSeconds = 86400;
inline int64_t deadAirSecondsOf(const config& c) {
  return c.DeadAirSeconds >= 1 && c.DeadAirSeconds <= kDeadAirMaxSeconds ? c.DeadAirSeconds : 0;
}

// The per-user configuration directory (not created here), config.ini in it,
// and divadir.log in it.
std::filesystem::path configDir();
std::filesystem::path configPath();
std::filesystem::path logPath();

// Parsing and formatting of config.ini's text, without any file access.
config parseConfig(std::string_view text);
std::string formatConfig(const config& c);

// Reads config.ini; never fails (an unreadable file gives the all-zero record).
// UTF-8 with or without a byte-order mark, and UTF-16 in either byte order
// that starts with its mark (Notepad's "Unicode"), read alike.
config readConfig();
config readConfigFile(const std::filesystem::path& file);

// Writes config.ini (UTF-8), creating its directory. A failure is one line in
// divadir.log beside it, with the reason; the in-memory configuration keeps
// the values either way. The old file is replaced atomically, so a crash
// mid-save never loses the previous settings. An existing config.ini that
// could not be read (not to be opened, or lines without a single setting) is
// first kept as config.ini.bak (or .bak.1 … .bak.9, never replacing one);
// when no copy can be made the save is not done.
void writeConfig(const config& c);
void writeConfigFile(const std::filesystem::path& file, const config& c);

// The single in-memory configuration. Only the window thread touches it, so it
// has no lock; tests make their own with a file of their choosing.
class GlobalConfig {
 public:
  GlobalConfig();  // config.ini in configDir()
  explicit GlobalConfig(std::filesystem::path file);

  const config& get() const { return current_; }
  const std::filesystem::path& file() const { return file_; }

  // Reads the file into the global configuration.
  const config& load();
  // Stores `c` as the global configuration, then writes the file.
  void store(config c);
  // Stores `c` as the global configuration without writing it; the next
  // store() writes whatever it then holds.
  void set(config c) { current_ = std::move(c); }

 private:
  std::filesystem::path file_;
  config current_;
};

}  // namespace core
