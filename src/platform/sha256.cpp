/*
 * Writes the high half of each byte first, so 0x0a becomes "0a" and the text is exactly twice as
 * long as the input.
 */
#include "platform/sha256.h"

namespace platform {

std::string hexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace platform
