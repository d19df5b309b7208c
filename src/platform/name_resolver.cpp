// Address values and literals; the lookups themselves are in the
// platform files beside this one.
#include "platform/name_resolver.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace platform {

// Converts between address text and IpAddress bytes, and screens hosts that a resolver would read
// as IPv4 numbers. parseIpAddress picks a parser by whether the text holds a colon, and parseV6
// hands a dotted tail to parseV4, so both forms obey the same strict decimal rules. checkIPv4Form
// uses parseV4 too, refusing what looks numeric but does not parse. In the other direction, text()
// relies on toV4 to spot IPv4-mapped addresses.
IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  // The twelve bytes not listed become zero. The defaulted operator== needs that, since it
  // compares the whole array and not just the first size bytes.
  ip.bytes = {a, b, c, d};
  ip.size = 4;
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& b) {
  IpAddress ip;
  ip.bytes = b;
  ip.size = 16;
  return ip;
}

std::optional<std::array<std::uint8_t, 4>> IpAddress::toV4() const noexcept {
  if (size == 4) return std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (size != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return std::nullopt;
  if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
  return std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::string IpAddress::text() const {
  char buf[64];
  if (size == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  if (size != 16) return {};
  if (auto v4 = toV4()) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    return buf;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  // The longest run of two or more zero groups becomes "::" (the first one on a tie).
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Since bestLen starts at 1 and the comparison is strict, a lone zero group is never shortened
    // and stays "0".
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's ++i adds the final step: for a run at group 2 of length 3, i becomes 4 here and
      // then 5, the first group after it.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

namespace {

std::optional<std::array<std::uint8_t, 4>> parseV4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned value = 0;
    // Stopping after four digits is enough to detect an overlong part, and keeps value at 9999 or
    // less, so it cannot overflow.
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 4) {
      value = value * 10 + unsigned(s[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || value > 255) return std::nullopt;
    // A single "0" passes because n is 1; "00" and "010" do not.
    if (n > 1 && s[0] == '0') return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 16>> parseV6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int filled = 0;      // bytes written so far
  int ellipsis = -1;   // byte index where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return out;
  }
  while (!s.empty()) {
    // A dotted tail takes the last four bytes.
    size_t end = 0;
    while (end < s.size() && hexValue(s[end]) >= 0) ++end;
    // The scan above took the first decimal part for hex digits but consumed nothing, so parseV4
    // still sees the whole tail.
    if (end < s.size() && s[end] == '.') {
      if (filled > 12) return std::nullopt;
      auto v4 = parseV4(s);
      if (!v4) return std::nullopt;
      for (int i = 0; i < 4; ++i) out[filled++] = (*v4)[i];
      s = {};
      break;
    }
    // No digits means a stray colon or a foreign character. The limit on filled keeps both writes
    // below inside the 16 bytes.
    if (end == 0 || end > 4 || filled > 14) return std::nullopt;
    unsigned group = 0;
    for (size_t i = 0; i < end; ++i) group = (group << 4) | unsigned(hexValue(s[i]));
    out[filled++] = static_cast<std::uint8_t>(group >> 8);
    out[filled++] = static_cast<std::uint8_t>(group & 0xff);
    s.remove_prefix(end);
    if (s.empty()) break;
    if (s[0] != ':') return std::nullopt;
    if (s.size() >= 2 && s[1] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = filled;
      s.remove_prefix(2);
      if (s.empty()) break;
      continue;
    }
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;  // a trailing single colon
  }
  if (ellipsis < 0) {
    if (filled != 16) return std::nullopt;
    return out;
  }
  // "::" stands for at least one group of zeros.
  if (filled > 14) return std::nullopt;
  const int tail = filled - ellipsis;
  const int gap = 16 - filled;
  // Moves the groups after "::" to the end, last byte first because the ranges can overlap. For
  // "1:2::3", filled is 6, ellipsis 4 and gap 10, so bytes 4 and 5 go to 14 and 15, and the next
  // loop clears 4 to 13.
  for (int i = tail - 1; i >= 0; --i) {
    out[ellipsis + gap + i] = out[ellipsis + i];
  }
  for (int i = 0; i < gap; ++i) out[ellipsis + i] = 0;
  return out;
}

}  // namespace

bool looksLikeIPv4Number(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return false;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    last.remove_prefix(2);
    // all_of holds for an empty range, so a bare "0x" counts as a number too.
    return std::all_of(last.begin(), last.end(), [](char c) { return hexValue(c) >= 0; });
  }
  return std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Status checkIPv4Form(std::string_view host) {
  // "1.2.3.4." is refused as well: looksLikeIPv4Number ignores the trailing dot, but parseV4 does
  // not accept it.
  if (!looksLikeIPv4Number(host) || parseV4(host)) return {};
  return base::fail("endereço IPv4 inválido: " + std::string(host) +
                    " (use quatro números de 0 a 255 separados por ponto, sem zeros à esquerda)");
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    if (auto v6 = parseV6(text)) return IpAddress::v6(*v6);
    return std::nullopt;
  }
  if (auto v4 = parseV4(text)) return IpAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  return std::nullopt;
}

}  // namespace platform
