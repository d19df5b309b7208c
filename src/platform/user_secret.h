// Keeping a secret in a file that only the user who wrote it can read back.
//
// Windows: the data-protection API (CryptProtectData for the current user),
// so a config.ini copied to another account or machine, or read by another
// user, gives nothing away. Linux has no such per-user store every desktop
// offers; there the file itself is kept from other users (mode 0600) and
// the secret stays as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// Whether this platform protects secrets (false: the bytes stay as they are).
bool userSecretsProtected();

// The protected form of `secret`, readable back only by this user (on this
// machine). Where nothing protects, the bytes themselves.
base::Result<std::vector<std::uint8_t>> protectForUser(std::string_view secret);

// protectForUser's reverse; an error for bytes this user cannot open (made
// by another user, another machine, or damaged).
base::Result<std::string> unprotectForUser(const std::vector<std::uint8_t>& bytes);

}  // namespace platform
