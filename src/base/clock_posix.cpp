/*
 * Uses the reentrant localtime_r, whose tm_gmtoff already holds seconds east of UTC.
 */
#include <time.h>

#include "base/clock.h"

namespace base::detail {

bool localTime(std::time_t t, std::tm& out, long& offsetSeconds) {
  if (localtime_r(&t, &out) == nullptr) return false;
  offsetSeconds = out.tm_gmtoff;
  return true;
}

}  // namespace base::detail
