#include <time.h>

#include "base/clock.h"

namespace base::detail {

// The CRT's struct tm has no offset field. Reading the broken-down local time
// back as if it were UTC (_mkgmtime) and subtracting the real instant gives
// the offset in force at t, daylight saving included, for whatever zone the
// CRT took from TZ or from the system.
bool localTime(std::time_t t, std::tm& out, long& offsetSeconds) {
  if (localtime_s(&out, &t) != 0) return false;
  std::tm copy = out;
  const std::time_t asUTC = _mkgmtime(&copy);
  if (asUTC == static_cast<std::time_t>(-1)) return false;
  offsetSeconds = static_cast<long>(asUTC - t);
  return true;
}

}  // namespace base::detail
