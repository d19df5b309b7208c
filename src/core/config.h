// The operator's settings: the `config` record, config.ini, and the global
// configuration that the window thread owns.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "core/link_id.h"
#include "core/link_paths.h"
#include "core/link_values.h"

namespace core {

// One field per config.ini key (kConfigKeys below says which); the per-link
// ones are arrays by link (core/link_id.h), the same keys in the file. The
// record may hold raw values, so readers of Bitrate, LatencyMS and Codec go
// through bitrateOf, latencyOf and codecOf below.
struct config {
  // auto_send, auto_receive1, auto_receive2: the link connects at start.
  std::array<bool, kLinkCount> AutoStart{};
  int64_t LatencyMS = 0;
  bool StartWindows = false;
  bool AutoConnect = false;
  std::string Codec;
  std::string Input;
  // output, output2: each receive link's output, by receiveIndex.
  std::array<std::string, kReceiveLinkCount> Output;
  // send, receive, receive2: each link's stream ID, by linkIndex.
  std::array<std::string, kLinkCount> StreamID;
  int64_t Bitrate = 0;
  // Seconds of silence on a connected link before the dead-air alarm
  // ("dead_air_seconds"); 0 is off. Newer than the fourteen keys above:
  // written only when set, so a file without it stays as older versions
  // wrote it, and older versions skip the key as unknown.
  int64_t DeadAirSeconds = 0;
  // The SRT passphrase of every link ("passphrase"; empty: the links are not
  // encrypted) and its AES key length in bytes ("key_length"; 0: the
  // default 16). Written only when set. In memory the passphrase is the
  // clear text; the file keeps it from other users (see storedPassphrase).
  std::string Passphrase{};
  int64_t KeyLength = 0;
  // The read-only status server ("status_address", host:port; empty: off),
  // the SHA-256 of the bearer token it asks of a client that is not on
  // loopback ("status_token_sha256", hexadecimal; the token itself is never
  // stored) and the address dead-air and link alarms are posted to
  // ("alarm_url"). Written only when set, as dead_air_seconds.
  std::string StatusAddress{};
  std::string StatusTokenSHA256{};
  std::string AlarmURL{};
  // Two paths for every link ("server_b": path B's audio server, host name
  // or IPv4 address; empty: one path) and the local IPv4 address each
  // path's SRT socket leaves from ("source_a", "source_b"; empty: the system
  // chooses). Written only when set, as dead_air_seconds.
  std::string ServerB{};
  std::string SourceA{};
  std::string SourceB{};

  std::string& id(LinkId link) { return StreamID[linkIndex(link)]; }
  const std::string& id(LinkId link) const { return StreamID[linkIndex(link)]; }
  bool& autoStart(LinkId link) { return AutoStart[linkIndex(link)]; }
  bool autoStart(LinkId link) const { return AutoStart[linkIndex(link)]; }
  // Only for a receive link.
  std::string& output(LinkId link) { return Output[receiveIndex(link)]; }
  const std::string& output(LinkId link) const { return Output[receiveIndex(link)]; }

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
// The links' encryption: nullopt when no valid passphrase is set (a
// passphrase outside SRT's rule encrypts nothing; the links then meet a
// server that asks for one with its refusal, which names the cause).
std::optional<LinkSecret> linkSecretOf(const config& c);
// The links' paths (core/link_paths.h) as the settings give them.
inline LinkPaths linkPathsOf(const config& c) { return {c.ServerB, c.SourceA, c.SourceB}; }
// The key length as the file keeps it: 0 (left out) unless 16, 24 or 32.
int64_t keyLengthOf(const config& c);

// The passphrase as config.ini stores it. Windows: "dpapi:" and the
// hexadecimal bytes of CryptProtectData for the current user; nullopt when
// the protection failed (the key is then left out of the file, never written
// in the clear). Elsewhere: the text itself (config.ini is then written
// readable by its owner only). An empty passphrase is never stored.
inline constexpr std::string_view kProtectedPassphrasePrefix = "dpapi:";
std::optional<std::string> storedPassphrase(std::string_view clear);
// The reverse, for a value read from the file: a "dpapi:" value is opened
// (one this user cannot open stays as it is, so a save keeps it and the
// links report the server's refusal); anything else is a passphrase written
// by hand, taken as it stands (the next save protects it).
std::string passphraseFromStored(std::string_view stored);

// ---- the keys of config.ini -------------------------------------------------

// One config.ini key. The table of keys (configKeys) drives the reading,
// the writing (in its order) and the test output of the record; a key is
// added by adding its field to `config` and its row to the table.
//
// A key holds a text (the value as it stands), a flag (read true for 1, t,
// T, TRUE, true, True; written true or false) or a number (decimal with an
// optional sign; anything else reads 0, beyond 64 bits the nearest limit):
// the row sets the one accessor of its kind.
struct ConfigKey {
  std::string_view key;       // as written; read in any letter case
  std::string_view alsoRead;  // an older name the key is also read under ("" none)
  std::string& (*text)(config&) = nullptr;
  bool& (*flag)(config&) = nullptr;
  int64_t& (*number)(config&) = nullptr;
  // The value every reader uses and the file gets (null: the field as it
  // stands): codecOf, bitrateOf, latencyOf, deadAirSecondsOf.
  std::string (*effectiveText)(const config&) = nullptr;
  int64_t (*effectiveNumber)(const config&) = nullptr;
  // A value read from the file is made effective at once.
  bool effectiveOnRead = false;
  // Written only when set (a number not 0, a text not empty, a flag true):
  // newer keys, so a file without them stays as older versions wrote it.
  bool onlyWhenSet = false;
  // One of the per-link connect-at-start switches (see parseConfig).
  bool linkSwitch = false;
  // The rule for a value typed by the operator (a form, the command line),
  // with its message; null: any text is taken as the file's would be.
  base::Status (*check)(std::string_view typed) = nullptr;
  // A secret: the file keeps it in the stored form below, and no printer,
  // form or log shows its value. A text secret is written only when set.
  bool secret = false;
  std::optional<std::string> (*toFile)(std::string_view value) = nullptr;
  std::string (*fromFile)(std::string_view stored) = nullptr;

  // The field as it stands, in the file's form (not made effective).
  std::string raw(const config& c) const;
  // The line's value written for `c`; nullopt when the key is left out.
  std::optional<std::string> written(const config& c) const;
  // Reads a line's value into the field.
  void read(config& c, std::string_view value) const;
};

// The keys in the order config.ini is written.
std::span<const ConfigKey> configKeys();
// The row of a key as written (not its older name); null for none.
const ConfigKey* findConfigKey(std::string_view key);

// The per-user configuration directory (not created here), config.ini in it,
// and divadir.log in it.
std::filesystem::path configDir();
std::filesystem::path configPath();
std::filesystem::path logPath();

// Parsing and formatting of config.ini's text, without any file access.
// A file without any of the per-link switches (from before them) that says
// auto_connect=true connects every link; after reading, auto_connect is
// whether any link connects at start.
config parseConfig(std::string_view text);
std::string formatConfig(const config& c);

// Reads config.ini; never fails (an unreadable file gives the all-zero record).
// UTF-8 with or without a byte-order mark, and UTF-16 in either byte order
// that starts with its mark (Notepad's "Unicode"), read alike.
config readConfig();
config readConfigFile(const std::filesystem::path& file);

// Writes config.ini (UTF-8), creating its directory. A file that holds a
// passphrase is readable by its owner only (POSIX 0600, also when it was
// more open before). A failure is one line in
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
