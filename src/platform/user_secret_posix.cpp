/*
 * Copies the bytes unchanged in both directions, zero bytes included, so that callers can use the
 * same two steps on every platform.
 */
#include "platform/user_secret.h"

namespace platform {

bool userSecretsProtected() { return false; }

base::Result<std::vector<std::uint8_t>> protectForUser(std::string_view secret) {
  return std::vector<std::uint8_t>(secret.begin(), secret.end());
}

base::Result<std::string> unprotectForUser(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace platform
