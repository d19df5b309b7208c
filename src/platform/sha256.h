// SHA-256 from the operating system's own cryptography: BCrypt (CNG) on
// Windows, OpenSSL's libcrypto on Linux. Used to check that a downloaded or
// about-to-be-installed program is byte for byte the one its publisher
// announced, so the digest must not come from code of our own.
//
//   platform::Sha256 hash;
//   while (reading) hash.update(block);
//   auto digest = hash.finish();                 // 32 bytes, or the system's error
//   if (digest && platform::hexLower(*digest) == expected) ...
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds bytes to the message. A failure of the system is kept and reported
  // by finish(), so callers can feed blocks without checking each one.
  void update(std::span<const char> bytes);

  // The digest of everything given to update(). Call once.
  base::Result<Sha256Digest> finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "0a1b…": two lower-case hexadecimal digits per byte.
std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace platform
