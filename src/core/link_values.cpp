/*
 * Validates the settings that configure a link and turns them into typed values. The parse
 * functions for numbers trim the text, read an integer and hand it to fromMS, fromKbps or
 * fromBytes, which hold the actual rule. Codecs are looked up in kCodecTable, while stream IDs,
 * passphrases and hosts are checked byte by byte or label by label. Nothing here keeps state
 * between calls.
 */
#include "core/link_values.h"

#include <algorithm>
#include <iterator>

#include "base/integer.h"
#include "base/text.h"
#include "platform/name_resolver.h"

namespace core {

namespace {

bool streamIDByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<Latency> Latency::fromMS(int64_t ms) {
  if (ms < kMinMS || ms > kMaxMS) return std::nullopt;
  return Latency(ms);
}

base::Result<Latency> Latency::parse(std::string_view text) {
  const auto ms = base::parseInteger(base::trimSpace(text));
  // Text that is no integer and a number out of range both end as nullopt, so they share one
  // error.
  const auto latency = ms ? fromMS(*ms) : std::nullopt;
  if (!latency) return base::fail(kInvalidLatencyText);
  return *latency;
}

base::Result<Passphrase> Passphrase::from(std::string_view text) {
  // The explicit length 3 keeps the zero byte in the search set; built from the literal alone, the
  // view would stop before it.
  if (text.size() < kMinBytes || text.size() > kMaxBytes ||
      text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::fail(kInvalidPassphraseText);
  }
  return Passphrase(std::string(text));
}

std::optional<KeyLength> KeyLength::fromBytes(int64_t bytes) {
  if (std::find(std::begin(kChoices), std::end(kChoices), bytes) == std::end(kChoices)) return std::nullopt;
  return KeyLength(bytes);
}

base::Result<KeyLength> KeyLength::parse(std::string_view text) {
  const auto bytes = base::parseInteger(base::trimSpace(text));
  const auto length = bytes ? fromBytes(*bytes) : std::nullopt;
  if (!length) return base::fail(kInvalidKeyLengthText);
  return *length;
}

bool isLinkSecretRefusal(std::string_view errorText) {
  for (const std::string_view cause : {kWrongPassphraseText, kPassphraseRequiredText, kPassphraseUnexpectedText}) {
    // Searches inside the text because a caller may have put its own words around the cause.
    if (errorText.find(cause) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<Bitrate> Bitrate::fromKbps(int64_t kbps) {
  if (std::find(std::begin(kChoices), std::end(kChoices), kbps) == std::end(kChoices)) return std::nullopt;
  return Bitrate(kbps);
}

base::Result<Bitrate> Bitrate::parse(std::string_view text) {
  const auto kbps = base::parseInteger(base::trimSpace(text));
  const auto bitrate = kbps ? fromKbps(*kbps) : std::nullopt;
  if (!bitrate) return base::fail(kInvalidBitrateText);
  return *bitrate;
}

Codec Codec::fromName(std::string_view name) {
  // Besides ASCII, the long s (U+017F) is the only letter whose simple case
  // folding is an ASCII letter of a codec's name.
  std::string folded;
  folded.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The long s takes two bytes in UTF-8, so the extra step skips the second: "opuſ" folds to
    // "opus". Other bytes are copied unchanged.
    if (name.substr(i).starts_with("\xC5\xBF")) {
      folded += 's';
      ++i;
    } else {
      folded += name[i];
    }
  }
  for (std::size_t i = 0; i < std::size(kCodecTable); ++i) {
    // The row number becomes the Kind, so the table and the enum must keep the same order.
    if (base::equalFoldASCII(folded, kCodecTable[i].name)) return Codec(static_cast<Kind>(i));
  }
  return Codec();
}

base::Result<Codec> Codec::parse(std::string_view text) {
  // Lowers ASCII letters only, so a long s is refused here although fromName accepts it. Table
  // names must be lower case for this comparison to match.
  const std::string c = base::toLowerASCII(base::trimSpace(text));
  for (std::size_t i = 0; i < std::size(kCodecTable); ++i) {
    if (c == kCodecTable[i].name) return Codec(static_cast<Kind>(i));
  }
  return base::fail(kInvalidCodecText);
}

std::optional<Codec> Codec::fromIndex(int index) {
  // The negative test comes first because the cast would turn -1 into a huge unsigned number.
  if (index < 0 || static_cast<std::size_t>(index) >= std::size(kCodecTable)) return std::nullopt;
  return Codec(static_cast<Kind>(index));
}

base::Result<StreamId> StreamId::from(std::string_view text) {
  if (text.empty() || text.size() > kMaxBytes || !std::all_of(text.begin(), text.end(), streamIDByte)) {
    return base::fail(kInvalidStreamIDText);
  }
  return StreamId(std::string(text));
}

bool validServerHost(std::string_view host) {
  if (host.empty()) return false;
  // No host name may hold a colon, so such text passes only if it parses as an address.
  if (host.find(':') != std::string_view::npos) {
    const auto ip = platform::parseIpAddress(host);
    return ip.has_value();
  }
  // What a resolver would read as an IPv4 number must be strict dotted
  // decimal: "127.1", "010" (octal) or "0x7f" parts would reach another
  // address than the one the operator meant.
  if (platform::looksLikeIPv4Number(host)) return platform::parseIpAddress(host).has_value();
  // Drops a single trailing dot: "a.b." is checked as "a.b", "." becomes empty and is refused
  // below, and "a.." still ends in an empty label.
  if (host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  // The bound includes size() so that a dot left at the end yields an empty label, which is
  // refused. For "a.b" the labels start at 0 and 2, then `at` becomes 4 and the loop ends.
  for (std::size_t at = 0; at <= host.size();) {
    // Without another dot, find gives npos, and min turns that into the end of the host.
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view label = host.substr(at, dot - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    at = dot + 1;
  }
  return true;
}

base::Status checkServerHost(std::string_view host) {
  if (!validServerHost(host)) return base::fail(kInvalidServerHostText);
  return {};
}

bool validStreamIDField(std::string_view id) { return id.empty() || StreamId::from(id).has_value(); }

}  // namespace core
