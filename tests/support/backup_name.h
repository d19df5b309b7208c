// The name an installation gives the program it replaced:
// "<program>.anterior-YYYYMMDD-HHMMSS.exe".
#pragma once

#include <cctype>
#include <string_view>

namespace fixture {

// Strips the program name, then the marker, off the front, so later indexes count from the
// timestamp; digits aren't checked as a real date.
inline bool isBackupName(std::string_view name, std::string_view program) {
  const std::string_view prefix = ".anterior-";
  if (!name.starts_with(program)) return false;
  name.remove_prefix(program.size());
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  // 8 + 1 + 6 + 4 = 19 characters; testing the size first keeps substr(15) from throwing and
  // name[8] in range.
  if (name.size() != 19 || name.substr(15) != ".exe" || name[8] != '-') return false;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

}  // namespace fixture
