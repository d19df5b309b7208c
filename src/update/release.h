// What the update site announces and the rules a release must pass before
// anything of it is fetched: the manifest records, their strict decoding,
// the address rule for release downloads and the redirect rule.
//
//   auto manifest = update::decodeManifest(body);          // unreadable: error
//   if (manifest && manifest->Schema == 1 && update::validRelease(manifest->Windows, site)) ...
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

// The build's own identity and where it looks for updates (build settings).
extern const char* const kVersionText;  // "8.4.0"
extern const int kRunningBuild;         // a release is newer when its Build is greater
std::string userAgent();                // "Sonvale-DIVadir/8.4.0"

// The update site: the build setting's host on the HTTPS port. Tests serve a
// site of their own on a loopback port; the product's has none, so its
// addresses name the bare host.
struct UpdateSite {
  std::string host;
  std::uint16_t port = 0;  // 0: the scheme's default, never written

  std::string authority() const;                 // "host" or "host:port"
  std::string url(std::string_view path) const;  // "https://" + authority + path
};
UpdateSite productUpdateSite();

inline constexpr std::int64_t kMaxReleaseSize = 314572800;  // 300 MiB
inline constexpr std::size_t kMaxVersionBytes = 39;
inline constexpr int kSupportedSchema = 1;

// One release of the program; members the manifest leaves out stay zero.
struct releaseInfo {
  std::int64_t Build = 0;
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Notes;

  bool operator==(const releaseInfo&) const = default;
};

struct updateManifest {
  std::int64_t Schema = 0;
  releaseInfo Windows;
};

// The manifest from its JSON text: one object whose members "schema" and
// "windows" (an object with "build", "version", "url", "sha256", "size",
// "notes") are read by their exact names; other members are ignored and
// null counts as absent. A member of another JSON type, a number with a
// fraction or exponent where an integer belongs, an integer out of range,
// anything that is not one complete JSON value, makes the document
// unreadable (an error).
base::Result<updateManifest> decodeManifest(std::string_view json);

// Every rule of a release: Build > 0, Version of 1 to 39 bytes, URL a valid
// update address, SHA256 64 hexadecimal digits (either case), Size from 1 to
// kMaxReleaseSize.
bool validRelease(const releaseInfo& release, const UpdateSite& site);

// An absolute address with the scheme exactly "https", the site's authority
// exactly (no other port, no other letter case), no user information, no
// query or fragment text, and a path inside "/releases/" once
// percent-decoded. A decoded path with a "." or ".." segment is refused: a
// client or server that resolves it would leave "/releases/".
bool validUpdateURL(std::string_view url, const UpdateSite& site);

inline constexpr const char* kBadRedirectText = "redirecionamento de atualização inválido";

// Asked before a redirect (platform::RedirectRule): followed only to
// "https" on the site's authority, and only while fewer than 4 requests have
// been made (at most 3 redirects in a row).
base::Status updateRedirectRule(const UpdateSite& site, const std::string& next, std::span<const std::string> via);

}  // namespace update
