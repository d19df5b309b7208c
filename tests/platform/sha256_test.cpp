/*
 * Feeds messages to the hash in pieces of several sizes and compares the lower-case hex digest
 * with known values. The digest must depend on the bytes alone, not on how update calls divide
 * them. An empty message makes no update call, so finish also has to work on a fresh hash.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string digestOf(const std::string& message, std::size_t chunk) {
  platform::Sha256 hash;
  for (std::size_t i = 0; i < message.size(); i += chunk)
    hash.update(std::string_view(message).substr(i, chunk));
  auto d = hash.finish();
  EXPECT_TRUE(d) << d.error().text;
  return d ? platform::hexLower(*d) : std::string();
}

// The published test vectors (FIPS 180-2), fed whole and in odd pieces.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1} << 30, std::size_t{1}, std::size_t{7}, std::size_t{65537}}) {
      // One byte at a time would mean a million update calls for the longest message.
      if (chunk == 1 && c.message.size() > 1000) continue;
      EXPECT_EQ(digestOf(c.message, chunk), c.digest) << c.message.size() << " bytes in pieces of " << chunk;
    }
  }
}

TEST(Sha256, HexIsLowerCase) {
  // Bytes below 0x10 need their leading zero: 0x0f gives "0f", not "f".
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(platform::hexLower(bytes), "000fa0ff");
}

}  // namespace
