// The operating system's name resolver, asked so that a caller can walk
// away: a lookup that is still running when its token stops is left to the
// system's own machinery, which drops the answer when it finally comes.
// No thread of ours waits on a resolver that may take many seconds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// One address as the resolver hands it out: 4 bytes (IPv4) or 16 (IPv6).
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t size = 0;

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& b);

  bool isV4() const noexcept { return size == 4; }
  bool isV6() const noexcept { return size == 16; }

  // The 4 bytes of an IPv4 address, also when written in the IPv4-mapped
  // IPv6 form ::ffff:a.b.c.d; nullopt for any other address.
  std::optional<std::array<std::uint8_t, 4>> toV4() const noexcept;

  // "a.b.c.d" or the RFC 5952 text of an IPv6 address.
  std::string text() const;

  bool operator==(const IpAddress&) const = default;
};

// Parses an address literal: dotted IPv4 (exactly four decimal parts of at
// most 255, no leading zeros — "010" is not read as octal or as ten) or
// IPv6 (with "::" and an optional dotted tail). No zones, no brackets, no
// surrounding spaces.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// Whether a resolver takes `host` for an IPv4 number rather than a name: no
// ":" and a last label (after one trailing dot) of decimal digits, or of "0x"
// and hexadecimal digits. Resolvers read such hosts with the old inet_aton
// rules — "127.1", octal "0177.0.0.1" or "010", hexadecimal "0x7f" — so
// "192.168.001.010" would reach 192.168.1.8. No top-level domain is
// numeric, so no real host name has this form.
bool looksLikeIPv4Number(std::string_view host);

// Refuses a host that looksLikeIPv4Number but is not strict dotted decimal
// (four parts of 0 to 255, no leading zeros, nothing after them), with a
// text that says what is accepted. Every other host passes.
base::Status checkIPv4Form(std::string_view host);

// All IPv4 and IPv6 addresses of `host`, in the resolver's order, each
// address once. A resolver failure is an error naming the host; a host
// without any address is an empty list. A host refused by checkIPv4Form
// never reaches the resolver (neither as a number nor as a name). When `token` stops before the
// resolver answers, the token's error (base::stopError) comes back at once.
base::Result<std::vector<IpAddress>> lookupHostAddresses(std::string_view host, std::stop_token token);

}  // namespace platform
