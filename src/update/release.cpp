/*
 * Decodes the update manifest and decides which releases, addresses and redirects are acceptable.
 * Decoding checks only JSON types and integer range; the meaning of the values is judged
 * separately, so a decoded manifest still has to pass the release check. The address and redirect
 * rules share one URL splitter and compare its parts with the site's authority, the same text used
 * to build the site's own URLs. The functions keep no state.
 */
#include "update/release.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>

#include "divadir/build_settings.h"

namespace update {

const char* const kVersionText = divadir::build::kVersion;
const int kRunningBuild = divadir::build::kBuildNumber;

std::string userAgent() { return std::string("Sonvale-DIVadir/") + kVersionText; }

std::string UpdateSite::authority() const {
  if (port == 0) return host;
  return host + ":" + std::to_string(port);
}

std::string UpdateSite::url(std::string_view path) const {
  std::string out = "https://" + authority();
  out += path;
  return out;
}

UpdateSite productUpdateSite() { return UpdateSite{divadir::build::kUpdateSiteHost, 0}; }

namespace {

using nlohmann::json;

// Reading one member into a field. False: the document is unreadable.
bool readInteger(const json& object, const char* name, std::int64_t& out) {
  const auto it = object.find(name);
  // An absent or null member leaves out as it was, so the record's zero or empty default stands.
  if (it == object.end() || it->is_null()) return true;
  // The library calls both kinds of integer is_number_integer, and its parser stores non-negative
  // ones as unsigned. This branch therefore takes the negative numbers, the next one the rest.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // 9223372036854775807 still fits; one more is refused instead of wrapping to a negative
    // number.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  return false;  // a fraction, an exponent, a text, a boolean, ...
}

bool readText(const json& object, const char* name, std::string& out) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readRelease(const json& object, releaseInfo& out) {
  return readInteger(object, "build", out.Build) && readText(object, "version", out.Version) &&
         readText(object, "url", out.URL) && readText(object, "sha256", out.SHA256) &&
         readInteger(object, "size", out.Size) && readText(object, "notes", out.Notes);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that isHex accepts; anything else falls through to the last line and gives a
// meaningless value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The parts are views into the text given to splitAbsolute, so that text must outlive them.
struct UrlParts {
  std::string_view scheme;
  bool hasUserInfo = false;
  std::string_view hostPort;  // the authority without user information
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// An absolute "scheme://authority/path?query#fragment"; nullopt when the
// text is not of that form or holds a control character or a space.
std::optional<UrlParts> splitAbsolute(std::string_view url) {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  UrlParts parts;
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  parts.scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 3);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const std::size_t slash = rest.find('/');
  // With no slash, substr takes the whole rest as the authority and the path stays empty.
  std::string_view authority = rest.substr(0, slash);
  parts.path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.hasUserInfo = true;
    authority = authority.substr(at + 1);
  }
  parts.hostPort = authority;
  return parts;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%41" passes and gives "A", while "%4" at the end is
    // refused.
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

// "." and ".." segments, with "\" counted as a separator too (some servers
// treat it as one).
bool hasDotSegment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    // A segment that ends with the text sets start to size + 1, which ends the loop.
    start = end + 1;
  }
  return false;
}

}  // namespace

base::Result<updateManifest> decodeManifest(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which the next line turns into
  // an error.
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail("manifesto de atualização ilegível");
  updateManifest m;
  bool ok = readInteger(doc, "schema", m.Schema);
  if (ok) {
    const auto it = doc.find("windows");
    // A manifest without this member still decodes; its release keeps Build 0, which validRelease
    // refuses.
    if (it != doc.end() && !it->is_null()) ok = it->is_object() && readRelease(*it, m.Windows);
  }
  if (!ok) return base::fail("manifesto de atualização ilegível");
  return m;
}

bool validRelease(const releaseInfo& r, const UpdateSite& site) {
  if (r.Build <= 0) return false;
  if (r.Version.empty() || r.Version.size() > kMaxVersionBytes) return false;
  if (!validUpdateURL(r.URL, site)) return false;
  if (r.SHA256.size() != 64) return false;
  for (const char c : r.SHA256)
    if (!isHex(c)) return false;
  return r.Size >= 1 && r.Size <= kMaxReleaseSize;
}

bool validUpdateURL(std::string_view url, const UpdateSite& site) {
  const auto parts = splitAbsolute(url);
  if (!parts) return false;
  if (parts->scheme != "https" || parts->hasUserInfo || parts->hostPort != site.authority()) return false;
  // A bare "?" or "#" with nothing after it passes, because only text in those parts is refused.
  if ((parts->query && !parts->query->empty()) || (parts->fragment && !parts->fragment->empty())) return false;
  // Decoding comes before the path tests so that escaped characters count: "%2e%2e" becomes ".."
  // (2 * 16 + 14 = 46, a dot) and is then found as a segment.
  const auto path = percentDecode(parts->path);
  // The closing slash is part of the prefix, so "/releases-old/x" doesn't match.
  if (!path || !path->starts_with("/releases/")) return false;
  return !hasDotSegment(*path);
}

base::Status updateRedirectRule(const UpdateSite& site, const std::string& next, std::span<const std::string> via) {
  const auto parts = splitAbsolute(next);
  // With three requests already in via the redirect may go on; with four it is refused.
  if (!parts || parts->scheme != "https" || parts->hostPort != site.authority() || via.size() >= 4)
    return base::fail(kBadRedirectText);
  return {};
}

}  // namespace update
