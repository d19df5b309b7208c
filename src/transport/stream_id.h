// Stream IDs name the links on the audio server: at most 100 bytes of ASCII
// letters, digits, ".", "-" and "_". The settings window refuses anything
// else before it is saved; the headless runner applies the same rule to its
// arguments.
#pragma once

#include <string_view>

namespace transport {

inline constexpr std::size_t kStreamIDMaxBytes = 100;
inline constexpr const char* kInvalidStreamIDText =
    "Use até 100 letras, números, ponto, hífen ou _ nos Stream IDs.";

// The empty text is valid (a link without an ID is simply not configured).
bool validStreamID(std::string_view id);

}  // namespace transport
