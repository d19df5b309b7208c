/*
 * Reads a signed decimal in two passes, first rejecting any non-digit, then accumulating with a
 * range check, so clamping applies only to well-formed text.
 */
#include "base/integer.h"

#include <limits>

namespace base {

std::optional<int64_t> parseInteger(std::string_view text, OutOfRange outOfRange) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulated as a magnitude, so that the most negative value, whose
  // magnitude has no positive int64_t, still reads.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t n = 0;
  for (const char c : text) {
    const auto d = static_cast<uint64_t>(c - '0');
    // True when n * 10 + d would pass limit, tested without overflowing: after 922337203685477580,
    // a final 8 is out of range for a positive number but fits a negative one.
    if (n > (limit - d) / 10) {
      if (outOfRange == OutOfRange::refuse) return std::nullopt;
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    n = n * 10 + d;
  }
  if (!negative) return static_cast<int64_t>(n);
  return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
}

}  // namespace base
