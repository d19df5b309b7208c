#include "core/config.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/integer.h"
#include "base/text.h"
#include "core/session_log.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/user_secret.h"

namespace core {

namespace {

// ---- key matching --------------------------------------------------------

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from)) {
    out.append(s.substr(0, at)).append(to);
    s.remove_prefix(at + from.size());
  }
  out.append(s);
  return out;
}

// Lower-cases a key for matching. Besides ASCII, the only letters whose
// lower case is an ASCII letter are U+0130 (İ -> i) and U+212A (Kelvin sign
// -> k); every other non-ASCII letter stays non-ASCII and cannot match a key.
std::string lowerKey(std::string_view key) {
  return base::toLowerASCII(replaceAll(replaceAll(key, "\xC4\xB0", "i"), "\xE2\x84\xAA", "k"));
}

// ---- value parsing --------------------------------------------------------

// Decimal with an optional sign; anything else is 0; beyond the 64-bit range
// the nearest limit.
int64_t parseInteger(std::string_view v) { return base::parseInteger(v, base::OutOfRange::clamp).value_or(0); }

bool parseBool(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// ---- the keys ----------------------------------------------------------------

// A typed value's rule, from the value type's own check.
template <class Value>
base::Status typedAs(std::string_view typed) {
  if (auto value = Value::parse(typed); !value) return std::unexpected(value.error());
  return {};
}

base::Status checkPassphrase(std::string_view typed) {
  if (auto p = Passphrase::from(typed); !p) return std::unexpected(p.error());
  return {};
}

// Accessors of the record's fields, for the table's rows.
template <LinkId link>
std::string& idOf(config& c) { return c.id(link); }
template <LinkId link>
bool& autoStartOf(config& c) { return c.autoStart(link); }
template <LinkId link>
std::string& outputOf(config& c) { return c.output(link); }

// Every version writes the keys of the send link and the first two receive
// links; a link beyond them is newer, and its keys are written only when set,
// so a file that does not use it stays as older versions wrote it.
template <LinkId link>
constexpr bool newerLink() {
  return isReceiveLink(link) && receiveIndex(link) >= 2;
}

// A link's rows, named from its config.ini names (core::LinkNames).
template <LinkId link>
constexpr ConfigKey idRow() {
  return {.key = linkNames(link).idKey, .alsoRead = linkNames(link).idKeyOld, .text = idOf<link>,
          .onlyWhenSet = newerLink<link>()};
}
template <LinkId link>
constexpr ConfigKey outputRow() {
  return {.key = linkNames(link).outputKey, .alsoRead = "", .text = outputOf<link>, .onlyWhenSet = newerLink<link>()};
}
template <LinkId link>
constexpr ConfigKey autoStartRow() {
  return {.key = linkNames(link).autoKey, .alsoRead = "", .flag = autoStartOf<link>,
          .onlyWhenSet = newerLink<link>(), .linkSwitch = true};
}

// The order is config.ini's: fourteen keys every version writes, then the
// newer ones written only when set. The per-link rows come from the links'
// names: the first receive link's output and ID around the send ID, each
// further receive link's output and ID after them, the connect-at-start
// switches in link order.
constexpr std::size_t kKeyCount = 17 + 3 * kReceiveLinkCount;

template <std::size_t... r>  // the receive indexes
constexpr std::array<ConfigKey, kKeyCount> makeConfigKeys(std::index_sequence<r...>) {
  constexpr ConfigKey outputs[] = {outputRow<receiveLink(r)>()...};
  constexpr ConfigKey ids[] = {idRow<receiveLink(r)>()...};
  constexpr ConfigKey switches[] = {autoStartRow<receiveLink(r)>()...};
  std::array<ConfigKey, kKeyCount> keys{};
  std::size_t n = 0;
  keys[n++] = {.key = "input", .alsoRead = "", .text = [](config& c) -> std::string& { return c.Input; }};
  keys[n++] = outputs[0];
  keys[n++] = idRow<LinkId::send>();
  keys[n++] = ids[0];
  for (std::size_t i = 1; i < kReceiveLinkCount; ++i) {
    keys[n++] = outputs[i];
    keys[n++] = ids[i];
  }
  keys[n++] = {.key = "bitrate", .alsoRead = "",
               .number = [](config& c) -> int64_t& { return c.Bitrate; },
               .effectiveNumber = [](const config& c) { return bitrateOf(c).kbps(); },
               .effectiveOnRead = true,
               .check = typedAs<Bitrate>};
  keys[n++] = {.key = "codec", .alsoRead = "",
               .text = [](config& c) -> std::string& { return c.Codec; },
               .effectiveText = [](const config& c) { return std::string(codecOf(c).name()); },
               .effectiveOnRead = true,
               .check = typedAs<Codec>};
  keys[n++] = {.key = "latency_ms", .alsoRead = "",
               .number = [](config& c) -> int64_t& { return c.LatencyMS; },
               .effectiveNumber = [](const config& c) { return latencyOf(c).ms(); },
               .check = typedAs<Latency>};
  keys[n++] = {.key = "start_windows", .alsoRead = "", .flag = [](config& c) -> bool& { return c.StartWindows; }};
  keys[n++] = {.key = "auto_connect", .alsoRead = "", .flag = [](config& c) -> bool& { return c.AutoConnect; }};
  keys[n++] = autoStartRow<LinkId::send>();
  for (const ConfigKey& row : switches) keys[n++] = row;
  keys[n++] = {.key = "dead_air_seconds", .alsoRead = "",
               .number = [](config& c) -> int64_t& { return c.DeadAirSeconds; },
               .effectiveNumber = deadAirSecondsOf,
               .effectiveOnRead = true,
               .onlyWhenSet = true};
  keys[n++] = {.key = "passphrase", .alsoRead = "",
               .text = [](config& c) -> std::string& { return c.Passphrase; },
               .onlyWhenSet = true,
               .check = checkPassphrase,
               .secret = true,
               .toFile = storedPassphrase,
               .fromFile = passphraseFromStored};
  // Also read as "keylength", the setting's name in SRT's own tools.
  keys[n++] = {.key = "key_length", .alsoRead = "keylength",
               .number = [](config& c) -> int64_t& { return c.KeyLength; },
               .effectiveNumber = keyLengthOf,
               .effectiveOnRead = true,
               .onlyWhenSet = true,
               .check = typedAs<KeyLength>};
  keys[n++] = {.key = "status_address", .alsoRead = "",
               .text = [](config& c) -> std::string& { return c.StatusAddress; },
               .onlyWhenSet = true};
  keys[n++] = {.key = "status_token_sha256", .alsoRead = "",
               .text = [](config& c) -> std::string& { return c.StatusTokenSHA256; },
               .onlyWhenSet = true};
  // Secret: an alarm receiver's address may carry its credentials.
  keys[n++] = {.key = "alarm_url", .alsoRead = "",
               .text = [](config& c) -> std::string& { return c.AlarmURL; },
               .onlyWhenSet = true,
               .secret = true};
  keys[n++] = {.key = "server_b", .alsoRead = "",
               .text = [](config& c) -> std::string& { return c.ServerB; },
               .onlyWhenSet = true,
               .check = checkServerHost};
  keys[n++] = {.key = "source_a", .alsoRead = "",
               .text = [](config& c) -> std::string& { return c.SourceA; },
               .onlyWhenSet = true,
               .check = checkSourceAddress};
  keys[n++] = {.key = "source_b", .alsoRead = "",
               .text = [](config& c) -> std::string& { return c.SourceB; },
               .onlyWhenSet = true,
               .check = checkSourceAddress};
  return keys;
}

constexpr std::array<ConfigKey, kKeyCount> kConfigKeys =
    makeConfigKeys(std::make_index_sequence<kReceiveLinkCount>());
// kKeyCount too small fails to compile (a write past the end); too large
// leaves a row without a key.
static_assert(std::ranges::none_of(kConfigKeys, [](const ConfigKey& k) { return k.key.empty(); }));

const ConfigKey* findKey(std::string_view lowered) {
  for (const ConfigKey& k : kConfigKeys) {
    if (lowered == k.key || (!k.alsoRead.empty() && lowered == k.alsoRead)) return &k;
  }
  return nullptr;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// ---- the reader ------------------------------------------------------------

// Longest line the reader accepts. A longer one is skipped and reading goes
// on with the next line: a stray line (a pasted blob, a corrupt block) must
// not cost the settings after it, which the next save would otherwise drop
// for good. The limit also keeps a runaway line from being held in memory.
constexpr size_t kMaxLine = 64 * 1024;

// Consumes the file in chunks of any size, so that a large file is never
// held whole in memory.
class ConfigReader {
 public:
  // A file without the bit rate has the default one.
  ConfigReader() { c_.Bitrate = Bitrate::kDefaultKbps; }

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        if (!skipping_) {
          partial_.append(chunk);
          // One byte of slack for a CR that an LF may still follow.
          if (partial_.size() > kMaxLine + 1) startSkipping();
        }
        break;
      }
      if (skipping_) {
        skipping_ = false;  // the over-long line ends here
      } else if (partial_.empty()) {
        endLine(chunk.substr(0, lf));
      } else {
        partial_.append(chunk.substr(0, lf));
        endLine(partial_);
        partial_.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }

  // False when the text had lines of content but not one setting in it:
  // bytes in some form this reader does not know (UTF-32, UTF-16 without its
  // mark, a binary file) rather than settings.
  bool understood() const { return contentLines_ == 0 || knownKeys_ > 0; }

  // The last line needs no LF: the end of the text ends it.
  void endOfText() {
    if (!skipping_ && !partial_.empty()) endLine(partial_);
    partial_.clear();
  }

  config finish() {
    endOfText();
    // Files from before the per-link switches know only auto_connect.
    if (!linkKeySeen_ && c_.AutoConnect) c_.AutoStart.fill(true);
    c_.AutoConnect = std::ranges::any_of(c_.AutoStart, [](bool on) { return on; });
    return std::move(c_);
  }

 private:
  void startSkipping() {
    ++contentLines_;
    skipping_ = true;
    partial_.clear();
    partial_.shrink_to_fit();
  }

  void endLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      ++contentLines_;
      return;  // skipped, like any other unusable line
    }
    handleLine(line);
  }

  void handleLine(std::string_view raw) {
    const std::string line = base::trimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == '[') return;
    ++contentLines_;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    const std::string_view view(line);
    const std::string key = lowerKey(base::trimSpace(view.substr(0, eq)));
    const std::string value = base::trimSpace(view.substr(eq + 1));

    const ConfigKey* row = findKey(key);
    if (row == nullptr) return;
    row->read(c_, value);
    if (row->linkSwitch) linkKeySeen_ = true;
    ++knownKeys_;
  }

  config c_;
  size_t contentLines_ = 0;  // lines that were neither blank, a comment nor a section
  size_t knownKeys_ = 0;
  bool linkKeySeen_ = false;
  bool skipping_ = false;  // inside a line already known to be too long
  std::string partial_;
};

// The bytes of config.ini as the reader's UTF-8 text. UTF-8, with or without
// a byte-order mark, is taken as it is; a file that starts with the UTF-16
// mark, in either byte order, is decoded — Notepad's "Unicode" saves that,
// and reading it as bytes would find no setting at all. Writing stays UTF-8.
class ConfigDecoder {
 public:
  explicit ConfigDecoder(ConfigReader& reader) : reader_(reader) {}

  void feed(std::string_view bytes) {
    if (form_ == Form::undecided) {
      // The mark is at most 3 bytes; decide once they are here.
      const size_t take = std::min(bytes.size(), size_t{3} - head_.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (head_.size() < 3) return;
      decide();
    }
    emit(bytes);
  }

  void finish() {
    if (form_ == Form::undecided) decide();
    if (oddByte_ >= 0 || highSurrogate_ != 0) {
      // A cut-off last character: unpaired, as a decoder of text shows it.
      std::u16string rest;
      if (highSurrogate_ != 0) rest += highSurrogate_;
      if (oddByte_ >= 0) rest += static_cast<char16_t>(base::kReplacementChar);
      oddByte_ = -1;
      highSurrogate_ = 0;
      reader_.feed(base::utf8(rest));
    }
  }

 private:
  enum class Form { undecided, utf8, utf16le, utf16be };

  void decide() {
    std::string_view head(head_);
    if (head.starts_with("\xEF\xBB\xBF")) {
      form_ = Form::utf8;
      head.remove_prefix(3);
    } else if (head.starts_with("\xFF\xFE")) {
      form_ = Form::utf16le;
      head.remove_prefix(2);
    } else if (head.starts_with("\xFE\xFF")) {
      form_ = Form::utf16be;
      head.remove_prefix(2);
    } else {
      form_ = Form::utf8;
    }
    const std::string rest(head);
    head_.clear();
    emit(rest);
  }

  void emit(std::string_view bytes) {
    if (bytes.empty()) return;
    if (form_ == Form::utf8) {
      reader_.feed(bytes);
      return;
    }
    std::u16string units;
    units.reserve(bytes.size() / 2 + 2);
    if (highSurrogate_ != 0) units += std::exchange(highSurrogate_, char16_t{0});
    auto take = [&](unsigned char a, unsigned char b) {
      units += form_ == Form::utf16le ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
    };
    if (oddByte_ >= 0) {
      take(static_cast<unsigned char>(oddByte_), static_cast<unsigned char>(bytes[0]));
      oddByte_ = -1;
      bytes.remove_prefix(1);
    }
    for (; bytes.size() >= 2; bytes.remove_prefix(2))
      take(static_cast<unsigned char>(bytes[0]), static_cast<unsigned char>(bytes[1]));
    if (!bytes.empty()) oddByte_ = static_cast<unsigned char>(bytes[0]);
    // A pair may be split between two pieces: its first half waits.
    if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
      highSurrogate_ = units.back();
      units.pop_back();
    }
    reader_.feed(base::utf8(units));
  }

  ConfigReader& reader_;
  Form form_ = Form::undecided;
  std::string head_;           // the first bytes, until the form is known
  int oddByte_ = -1;           // the first byte of a UTF-16 unit split between pieces, or -1
  char16_t highSurrogate_ = 0;  // the first half of a pair split between pieces
};

// How a config.ini on disk was found: not there, there but not to be opened,
// read, or read without a setting in it (or with a read error).
enum class FileState { absent, unopenable, read, unreadable };

// Reads `file` into `reader`.
FileState readInto(const std::filesystem::path& file, ConfigReader& reader) {
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) {
    std::error_code ec;
    const auto st = std::filesystem::status(file, ec);
    return st.type() == std::filesystem::file_type::not_found ? FileState::absent : FileState::unopenable;
  }
  ConfigDecoder decoder(reader);
  std::string buf(64 * 1024, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    decoder.feed(std::string_view(buf.data(), got));
  }
  decoder.finish();
  reader.endOfText();
  if (in.bad() || !reader.understood()) return FileState::unreadable;
  return FileState::read;
}

}  // namespace

std::string ConfigKey::raw(const config& c) const {
  // The accessors only hand out the field; nothing is written through them here.
  config& fields = const_cast<config&>(c);
  if (text) return text(fields);
  if (flag) return boolText(flag(fields));
  return std::to_string(number(fields));
}

std::optional<std::string> ConfigKey::written(const config& c) const {
  if (text) {
    std::string value = effectiveText ? effectiveText(c) : raw(c);
    if (onlyWhenSet && value.empty()) return std::nullopt;
    if (toFile) return toFile(value);
    return value;
  }
  if (flag) {
    if (onlyWhenSet && !flag(const_cast<config&>(c))) return std::nullopt;
    return raw(c);
  }
  const int64_t n = effectiveNumber ? effectiveNumber(c) : number(const_cast<config&>(c));
  if (onlyWhenSet && n == 0) return std::nullopt;
  return std::to_string(n);
}

void ConfigKey::read(config& c, std::string_view value) const {
  if (text) {
    text(c) = fromFile ? fromFile(value) : std::string(value);
    if (effectiveOnRead && effectiveText) text(c) = effectiveText(c);
  } else if (flag) {
    flag(c) = parseBool(value);
  } else {
    number(c) = parseInteger(value);
    if (effectiveOnRead && effectiveNumber) number(c) = effectiveNumber(c);
  }
}

std::span<const ConfigKey> configKeys() { return kConfigKeys; }

std::optional<LinkSecret> linkSecretOf(const config& c) {
  auto passphrase = Passphrase::from(c.Passphrase);
  if (!passphrase) return std::nullopt;
  return LinkSecret{std::move(*passphrase), KeyLength::orDefault(c.KeyLength)};
}

int64_t keyLengthOf(const config& c) { return KeyLength::fromBytes(c.KeyLength) ? c.KeyLength : 0; }

std::optional<std::string> storedPassphrase(std::string_view clear) {
  if (clear.empty()) return std::nullopt;
  // Already in the stored form: one read back that this user could not open.
  if (!platform::userSecretsProtected() || clear.starts_with(kProtectedPassphrasePrefix)) return std::string(clear);
  auto bytes = platform::protectForUser(clear);
  if (!bytes) return std::nullopt;
  return std::string(kProtectedPassphrasePrefix) + platform::hexLower(*bytes);
}

std::string passphraseFromStored(std::string_view stored) {
  if (!platform::userSecretsProtected() || !stored.starts_with(kProtectedPassphrasePrefix)) return std::string(stored);
  const std::string_view hex = stored.substr(kProtectedPassphrasePrefix.size());
  std::vector<std::uint8_t> bytes;
  const auto digit = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::string(stored);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::string(stored);
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  auto clear = platform::unprotectForUser(bytes);
  return clear ? std::move(*clear) : std::string(stored);
}

const ConfigKey* findConfigKey(std::string_view key) {
  for (const ConfigKey& k : kConfigKeys) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

std::filesystem::path configDir() {
  std::filesystem::path base = platform::environmentPath("LOCALAPPDATA");
  if (base.empty()) base = platform::userConfigHome();
  // With no base at all this stays relative, under the working directory.
  return base / "Sonvale" / "DIVadir";
}

std::filesystem::path configPath() { return configDir() / "config.ini"; }

std::filesystem::path logPath() { return configDir() / "divadir.log"; }

config parseConfig(std::string_view text) {
  ConfigReader reader;
  ConfigDecoder decoder(reader);
  decoder.feed(text);
  decoder.finish();
  return reader.finish();
}

std::string formatConfig(const config& c) {
  std::string out = "[Sonvale DI Vadir]\n";
  for (const ConfigKey& k : kConfigKeys) {
    if (const auto value = k.written(c)) out.append(k.key).append(1, '=').append(*value).append(1, '\n');
  }
  return out;
}

config readConfig() { return readConfigFile(configPath()); }

config readConfigFile(const std::filesystem::path& file) {
  ConfigReader reader;
  const FileState state = readInto(file, reader);
  if (state == FileState::absent || state == FileState::unopenable) return config{};
  return reader.finish();
}

void writeConfig(const config& c) { writeConfigFile(configPath(), c); }

namespace {

// Before a save replaces a config.ini this program could not read, its bytes
// are kept beside it under the first free name of config.ini.bak,
// config.ini.bak.1, … — an operator's settings in a form we do not know are
// not ours to throw away. A hard link keeps even a file we may not open; a
// copy stands in where links are not to be had. An existing name is never
// replaced. Returns the name used.
base::Result<std::filesystem::path> keepUnreadableCopy(const std::filesystem::path& file) {
  std::error_code last;
  for (int n = 0; n < 10; ++n) {
    std::filesystem::path copy = file;
    copy += n == 0 ? std::string(".bak") : ".bak." + std::to_string(n);
    std::error_code ec;
    std::filesystem::create_hard_link(file, copy, ec);
    if (!ec) return copy;
    if (ec == std::errc::file_exists) continue;
    std::error_code cec;
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::none, cec);
    if (!cec) return copy;
    if (cec == std::errc::file_exists) continue;
    last = cec;
  }
  return base::fail("não foi possível guardar uma cópia de " + file.filename().string() +
                    (last ? ": " + last.message() : std::string(": nenhum nome livre")));
}

// One line in divadir.log beside the file: a save has no one else to tell.
void logSave(const std::filesystem::path& file, const std::string& line) {
  SessionLog log = openLogIn(file.parent_path());
  log.write(line + "\n");
}

}  // namespace

void writeConfigFile(const std::filesystem::path& file, const config& c) {
  // A failure leaves the settings in memory, writes one line to the log and
  // the next save tries again.
  if (auto made = platform::createDirectories(file.parent_path(), 0755); !made) {
    logSave(file, "Falha ao salvar as configurações: " + made.error().text);
    return;
  }
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    ConfigReader probe;
    const FileState state = readInto(file, probe);
    if (state == FileState::unopenable || state == FileState::unreadable) {
      auto kept = keepUnreadableCopy(file);
      if (!kept) {
        logSave(file, "Configurações não salvas: " + file.filename().string() + " está ilegível e " +
                          kept.error().text);
        return;
      }
      logSave(file, file.filename().string() + " estava ilegível; cópia guardada em " + kept->filename().string());
    }
  }
  // A secret in the file (the passphrase, whatever its stored form, or an
  // alarm address) is for its owner's eyes only.
  const bool holdsSecret = std::ranges::any_of(
      kConfigKeys, [&](const ConfigKey& k) { return k.secret && k.written(c).has_value(); });
  const auto reach = holdsSecret ? platform::FileReach::ownerOnly : platform::FileReach::asBefore;
  if (auto written = platform::replaceFile(file, formatConfig(c), 0644, reach); !written)
    logSave(file, "Falha ao salvar as configurações: " + written.error().text);
}

GlobalConfig::GlobalConfig() : GlobalConfig(configPath()) {}

GlobalConfig::GlobalConfig(std::filesystem::path file) : file_(std::move(file)) {}

const config& GlobalConfig::load() {
  current_ = readConfigFile(file_);
  return current_;
}

void GlobalConfig::store(config c) {
  current_ = std::move(c);
  writeConfigFile(file_, current_);
}

}  // namespace core
