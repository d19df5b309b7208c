// Readable test failures for the configuration record: GoogleTest finds
// PrintTo beside core::config and prints its fields, key by key as
// config.ini names them, instead of its bytes. The keys come from the
// table that reads and writes the file, so no field is left out.
#pragma once

#include <ostream>
#include <string>

#include "core/config.h"

namespace core {

inline void PrintTo(const config& c, std::ostream* os) {
  // A long text (an input name can be kilobytes) shows its start.
  constexpr std::size_t kShown = 40;
  *os << '{';
  const char* separator = "";
  for (const ConfigKey& k : configKeys()) {
    const std::string value = k.raw(c);
    *os << separator << k.key << '=';
    if (k.secret) {
      // Never the secret itself, not even in a test's output: its length.
      *os << "<" << value.size() << " bytes>";
    } else if (k.text) {
      *os << '"' << value.substr(0, kShown) << (value.size() > kShown ? "...\"" : "\"");
    } else {
      *os << value;
    }
    separator = " ";
  }
  *os << '}';
}

}  // namespace core
