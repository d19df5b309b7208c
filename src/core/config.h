// The operator's settings: the `config` record, config.ini, and the global
// configuration that the window thread owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Field order and names are those of config.ini's documentation; the record
// may hold raw values, so readers of Bitrate, LatencyMS and Codec go through
// the normalized* functions below.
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

  bool operator==(const config&) const = default;
};

// Effective values: what every reader uses in place of the raw fields.
int64_t normalizedBitrate(int64_t bitrate);          // 32/64/96/128/192/256, else 96
int64_t normalizedLatency(int64_t latencyMS);        // 1..10000, else 300
std::string normalizedCodec(std::string_view codec);  // "opus" (any case), else "aac"
inline int64_t normalizedBitrate(const config& c) { return normalizedBitrate(c.Bitrate); }
inline int64_t normalizedLatency(const config& c) { return normalizedLatency(c.LatencyMS); }
inline std::string normalizedCodec(const config& c) { return normalizedCodec(c.Codec); }

// The per-user configuration directory (not created here), config.ini in it,
// and divadir.log in it.
std::filesystem::path configDir();
std::filesystem::path configPath();
std::filesystem::path logPath();

// Parsing and formatting of config.ini's text, without any file access.
config parseConfig(std::string_view text);
std::string formatConfig(const config& c);

// Reads config.ini; never fails (an unreadable file gives the all-zero record).
config readConfig();
config readConfigFile(const std::filesystem::path& file);

// Writes config.ini, creating its directory. Failures are silent by design:
// the in-memory configuration keeps the values either way. The old file is
// replaced atomically, so a crash mid-save never loses the previous settings.
void writeConfig(const config& c);
void writeConfigFile(const std::filesystem::path& file, const config& c);

// Placeholder texts of the input list while it has no real choices.
inline constexpr std::string_view kNoInputsText = "Nenhuma entrada encontrada";
inline constexpr std::string_view kLoadingInputsText = "Carregando entradas de áudio...";

// What the main window shows when its settings are saved. A list with no
// selection is nullopt.
struct WindowValues {
  std::optional<std::string> input;    // selected text of the input list
  bool inputsReady = false;            // the input list holds scanned names
  std::optional<std::string> output;   // receive link 1 output list
  std::optional<std::string> output2;  // receive link 2 output list
  std::string sendID;                  // texts of the three ID fields, as typed
  std::string recvID;
  std::string recvID2;
};

// The configuration that saving from the window produces from the current
// one: list choices and trimmed IDs taken over, the three normalised values
// made effective, the switches kept.
config configFromWindowValues(const config& current, const WindowValues& window);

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
  // saveConfigFromUI: takes the window's values, stores them, writes the file.
  void saveFromWindow(const WindowValues& window);

 private:
  std::filesystem::path file_;
  config current_;
};

}  // namespace core
