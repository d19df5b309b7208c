// Whole numbers written by people or by other programs: config.ini values,
// command-line options, the settings window's latency field, FFmpeg's
// statistics lines. One reading for all of them, so that "12a", "+-5" or a
// twenty-digit number mean the same wherever they turn up; each caller trims
// blanks first or not, as its own rule says.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// What a number beyond the 64-bit range becomes.
enum class OutOfRange {
  refuse,  // no number
  clamp,   // the nearest limit (config.ini keeps reading what it can)
};

// Decimal digits with at most one leading '+' or '-' and nothing else: no
// blanks, no second sign, no empty digits. nullopt for anything else.
std::optional<int64_t> parseInteger(std::string_view text, OutOfRange outOfRange = OutOfRange::refuse);

}  // namespace base
