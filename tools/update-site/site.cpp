/*
 * Turns one request into a canned answer, drawn from a folder and then bent by a JSON rules table.
 * The request path is decoded and checked before it names a file, and the content or a 404 becomes
 * the base answer. A rule found for the target then overrides that answer field by field, in an
 * order that matters because body lengths are computed last. No state is kept between calls, so
 * rules loaded anew apply at once.
 */
#include "site.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace updatesite {

namespace {

using nlohmann::json;

// Nothing means the file could not be opened; an empty file gives an empty string, which respond
// still serves as found.
std::optional<std::string> readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// -1 marks a non-digit, which makes fileFor keep the '%' as an ordinary character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file a request path names inside root, or nothing: the site serves
// only its two kinds of address and never leaves its folder.
std::optional<std::filesystem::path> fileFor(const std::filesystem::path& root, std::string_view path) {
  if (path == "/updates.json") return root / "updates.json";
  if (!path.starts_with("/releases/")) return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // "%41" becomes 4 * 16 + 1 = 65, 'A'. Decoding is done once, so "%2541" ends as "%41".
    if (path[i] == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 && hexValue(path[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  std::filesystem::path rel;
  std::size_t start = 1;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string segment = decoded.substr(start, end - start);
    // Checked after decoding, so "%2e%2e" is refused like "..", and "%2F" has already split
    // segments.
    if (segment == ".." || segment == "." || segment.find('\\') != std::string::npos ||
        segment.find('\0') != std::string::npos)
      return std::nullopt;
    if (!segment.empty()) rel /= segment;
    start = end + 1;
  }
  return root / rel;
}

}  // namespace

base::Result<Rules> parseRules(std::string_view text) {
  // The false turns parse exceptions off; bad text comes back as a discarded value instead.
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail("regras ilegíveis: um objeto JSON por alvo");
  Rules rules;
  for (const auto& [target, r] : doc.items()) {
    if (!r.is_object()) return base::fail("regra ilegível: " + target);
    Rule rule;
    // get throws when a member has the wrong type, and one such member rejects the whole table.
    try {
      if (r.contains("status")) rule.status = r.at("status").get<int>();
      if (r.contains("location")) rule.location = r.at("location").get<std::string>();
      if (r.contains("body")) rule.body = r.at("body").get<std::string>();
      if (r.contains("delay_ms")) rule.delay = std::chrono::milliseconds(r.at("delay_ms").get<std::int64_t>());
      if (r.contains("stall_ms")) rule.stall = std::chrono::milliseconds(r.at("stall_ms").get<std::int64_t>());
      if (r.contains("extra_bytes")) rule.extraBytes = r.at("extra_bytes").get<std::uint64_t>();
      if (r.contains("cut_bytes")) rule.cutBytes = r.at("cut_bytes").get<std::uint64_t>();
    } catch (const json::exception& e) {
      return base::fail("regra ilegível: " + target + ": " + e.what());
    }
    rules.emplace(target, std::move(rule));
  }
  return rules;
}

base::Result<Rules> loadRules(const std::filesystem::path& file) {
  if (file.empty()) return Rules{};
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return Rules{};
  const auto text = readWhole(file);
  if (!text) return base::fail("regras ilegíveis: " + file.string());
  return parseRules(*text);
}

testsupport::CannedResponse respond(const std::filesystem::path& root, const Rules& rules,
                                    const testsupport::ReceivedRequest& request) {
  testsupport::CannedResponse out;
  if (request.method != "GET") {
    out.status = 405;
    out.body = "só GET";
    return out;
  }
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));

  const auto file = fileFor(root, path);
  const auto content = file ? readWhole(*file) : std::nullopt;
  if (content) {
    out.body = *content;
  } else {
    out.status = 404;
    out.body = "não encontrado";
  }

  // Looked up with the query included, unlike the file: "/updates.json?a=1" serves updates.json
  // but misses a rule for "/updates.json".
  const auto it = rules.find(target);
  if (it == rules.end()) return out;
  const Rule& rule = it->second;
  // A rule with only a body leaves the status alone, so a target without a file still answers 404.
  if (rule.status) out.status = *rule.status;
  if (!rule.location.empty()) {
    out.headers.emplace_back("Location", rule.location);
    if (!rule.body) out.body.clear();
  }
  if (rule.body) out.body = *rule.body;
  // These two never carry a body.
  if (out.status == 204 || out.status == 304) out.body.clear();
  out.body.append(rule.extraBytes, 'x');
  // Must follow the padding: 10 bytes with 1 extra and 4 cut declare 11 and send 7. A cut larger
  // than the body sends none of it.
  if (rule.cutBytes > 0) {
    out.declaredLength = out.body.size();
    out.body.resize(out.body.size() > rule.cutBytes ? out.body.size() - rule.cutBytes : 0);
  }
  out.delayBeforeHead = rule.delay;
  out.delayInBody = rule.stall;
  return out;
}

}  // namespace updatesite
