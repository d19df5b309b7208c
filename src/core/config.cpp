#include "core/config.h"

#include <cstdint>
#include <fstream>
#include <utility>

#include "base/integer.h"
#include "base/text.h"
#include "platform/paths.h"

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
  ConfigReader() { c_.Bitrate = 96; }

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

  config finish() {
    if (!skipping_ && !partial_.empty()) endLine(partial_);
    partial_.clear();
    // Files from before the per-link switches know only auto_connect.
    if (!linkKeySeen_ && c_.AutoConnect) c_.AutoSend = c_.AutoRecv1 = c_.AutoRecv2 = true;
    c_.AutoConnect = c_.AutoSend || c_.AutoRecv1 || c_.AutoRecv2;
    c_.Bitrate = bitrateOf(c_).kbps();
    c_.DeadAirSeconds = deadAirSecondsOf(c_);
    return std::move(c_);
  }

 private:
  void startSkipping() {
    skipping_ = true;
    partial_.clear();
    partial_.shrink_to_fit();
  }

  void endLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return;  // skipped, like any other unusable line
    handleLine(line);
  }

  void handleLine(std::string_view raw) {
    const std::string line = base::trimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == '[') return;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    const std::string_view view(line);
    const std::string key = lowerKey(base::trimSpace(view.substr(0, eq)));
    std::string value = base::trimSpace(view.substr(eq + 1));

    if (key == "send" || key == "sendid") {
      c_.SendID = value;
    } else if (key == "receive" || key == "recvid") {
      c_.RecvID = value;
    } else if (key == "receive2") {
      c_.RecvID2 = value;
    } else if (key == "input") {
      c_.Input = value;
    } else if (key == "output") {
      c_.Output = value;
    } else if (key == "output2") {
      c_.Output2 = value;
    } else if (key == "codec") {
      c_.Codec = std::string(Codec::fromName(value).name());
    } else if (key == "bitrate") {
      c_.Bitrate = parseInteger(value);
    } else if (key == "latency_ms") {
      c_.LatencyMS = parseInteger(value);
    } else if (key == "auto_send") {
      c_.AutoSend = parseBool(value);
      linkKeySeen_ = true;
    } else if (key == "auto_receive1") {
      c_.AutoRecv1 = parseBool(value);
      linkKeySeen_ = true;
    } else if (key == "auto_receive2") {
      c_.AutoRecv2 = parseBool(value);
      linkKeySeen_ = true;
    } else if (key == "auto_connect") {
      c_.AutoConnect = parseBool(value);
    } else if (key == "start_windows") {
      c_.StartWindows = parseBool(value);
    } else if (key == "dead_air_seconds") {
      c_.DeadAirSeconds = parseInteger(value);
    }
  }

  config c_;
  bool linkKeySeen_ = false;
  bool skipping_ = false;  // inside a line already known to be too long
  std::string partial_;
};

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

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
  reader.feed(text);
  return reader.finish();
}

std::string formatConfig(const config& c) {
  std::string out;
  out.reserve(256 + c.Input.size() + c.Output.size() + c.Output2.size() + c.SendID.size() +
              c.RecvID.size() + c.RecvID2.size());
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append(1, '=').append(value).append(1, '\n');
  };
  out += "[Sonvale DI Vadir]\n";
  line("input", c.Input);
  line("output", c.Output);
  line("send", c.SendID);
  line("receive", c.RecvID);
  line("output2", c.Output2);
  line("receive2", c.RecvID2);
  line("bitrate", std::to_string(bitrateOf(c).kbps()));
  line("codec", codecOf(c).name());
  line("latency_ms", std::to_string(latencyOf(c).ms()));
  line("start_windows", boolText(c.StartWindows));
  line("auto_connect", boolText(c.AutoConnect));
  line("auto_send", boolText(c.AutoSend));
  line("auto_receive1", boolText(c.AutoRecv1));
  line("auto_receive2", boolText(c.AutoRecv2));
  if (const int64_t deadAir = deadAirSecondsOf(c); deadAir > 0) line("dead_air_seconds", std::to_string(deadAir));
  return out;
}

config readConfig() { return readConfigFile(configPath()); }

config readConfigFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return config{};
  ConfigReader reader;
  std::string buf(64 * 1024, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    reader.feed(std::string_view(buf.data(), got));
  }
  return reader.finish();
}

void writeConfig(const config& c) { writeConfigFile(configPath(), c); }

void writeConfigFile(const std::filesystem::path& file, const config& c) {
  // Both steps fail silently: the settings stay in memory and the next save
  // tries again.
  (void)platform::createDirectories(file.parent_path(), 0755);
  (void)platform::replaceFile(file, formatConfig(c), 0644);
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
