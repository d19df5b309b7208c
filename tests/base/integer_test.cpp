// The one integer reading used by config.ini, the command line, the latency
// field and FFmpeg's statistics.
#include "base/integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The whole text has to match, so blanks at either end refuse it. Leading zeros do not mean octal:
// "007" is 7. The most negative value has a magnitude one above kMax, so a parser that built the
// positive number first and then negated it would overflow on that row.
TEST(BaseParseInteger, DigitsWithOneOptionalSignAndNothingElse) {
  const struct {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},         {"42", 42},     {"+42", 42},    {"-42", -42},    {"007", 7},
      {"", std::nullopt},   {"+", std::nullopt},   {"-", std::nullopt},  {"+-5", std::nullopt},
      {"--5", std::nullopt}, {"12a", std::nullopt}, {" 42", std::nullopt}, {"42 ", std::nullopt},
      {"4 2", std::nullopt}, {"0x10", std::nullopt}, {"1e3", std::nullopt}, {"١٢", std::nullopt},
      {"9223372036854775807", kMax}, {"-9223372036854775808", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(base::parseInteger(c.text), c.want) << '"' << c.text << '"';
}

// The first two rows lie exactly one past each end of the range. The longer ones exceed it by
// several digits, where a check made only after the last digit could see a value that had already
// wrapped.
TEST(BaseParseInteger, BeyondTheRangeIsRefusedOrClamped) {
  const struct {
    std::string text;
    int64_t clamped;
  } cases[] = {
      {"9223372036854775808", kMax},
      {"-9223372036854775809", kMin},
      {"99999999999999999999999", kMax},
      {"-99999999999999999999999", kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::parseInteger(c.text), std::nullopt) << c.text;
    EXPECT_EQ(base::parseInteger(c.text, base::OutOfRange::clamp), c.clamped) << c.text;
  }
  // Clamping applies to well-formed numbers only; malformed text still gives no value.
  EXPECT_EQ(base::parseInteger("12a", base::OutOfRange::clamp), std::nullopt);
}

}  // namespace
