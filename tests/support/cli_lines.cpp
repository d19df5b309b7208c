/*
 * Builds and finds pieces of the CLI's JSON lines by plain text search, so the key order and the
 * lack of spaces in those lines matter.
 */
#include "support/cli_lines.h"

#include <cstdlib>

namespace fixture {

namespace {

// Where the number after "key": starts, or nullptr.
const char* valueOf(const std::string& line, std::string_view key) {
  const std::string tag = "\"" + std::string(key) + "\":";
  const auto at = line.find(tag);
  if (at == std::string::npos) return nullptr;
  // Points into `line` itself, so it is good only while `line` lives unchanged.
  return line.c_str() + at + tag.size();
}

}  // namespace

std::filesystem::path cliLogFile(const std::filesystem::path& localAppData) {
  return localAppData / "Sonvale" / "DIVadir" / "divadir.log";
}

std::string eventTag(std::string_view kind) { return "{\"event\":\"" + std::string(kind) + "\""; }

std::string linkTag(std::string_view kind, std::string_view link, int state) {
  std::string t = eventTag(kind);
  t.append(",\"link\":\"").append(link).append("\"");
  // The closing comma keeps state 1 from matching a line with state 12.
  if (state >= 0) t.append(",\"state\":").append(std::to_string(state)).append(",");
  return t;
}

std::optional<double> jsonNumber(const std::string& line, std::string_view key) {
  const char* at = valueOf(line, key);
  if (at == nullptr) return std::nullopt;
  // Reading stops at the first character that cannot belong to the number, such as a comma; text
  // without a number gives 0.
  return std::strtod(at, nullptr);
}

std::optional<long long> jsonInt(const std::string& line, std::string_view key) {
  const char* at = valueOf(line, key);
  if (at == nullptr) return std::nullopt;
  return std::strtoll(at, nullptr, 10);
}

}  // namespace fixture
