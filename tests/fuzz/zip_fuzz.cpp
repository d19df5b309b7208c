// The zip reader over any bytes: the central directory, then every entry
// read to its end (or its first error). Nothing may be read outside the
// bytes; a damaged archive is an error, never a crash.
#include <array>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_target.h"
#include "platform/zip_reader.h"

DIVADIR_FUZZ_TARGET(zip) {
  auto zip = platform::ZipReader::open(std::span<const unsigned char>(data, size));
  if (!zip) return 0;
  std::array<unsigned char, 4096> buf{};
  for (const auto& entry : zip->entries()) {
    (void)entry.mode();
    auto reader = entry.open();
    if (!reader) continue;
    // A small archive can claim a huge entry (a zip bomb): read a bounded
    // amount, which still passes every check on the way.
    std::uint64_t total = 0;
    for (;;) {
      auto n = reader->read(buf);
      if (!n || *n == 0) break;
      total += *n;
      DIVADIR_FUZZ_CHECK(*n <= buf.size());
      if (total > (std::uint64_t{8} << 20)) break;
    }
  }
  return 0;
}
