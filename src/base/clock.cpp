/*
 * Reads the wall clock as Unix milliseconds and turns a time_t into RFC 3339 or compact text. Both
 * text forms ask detail::localTime for the broken-down local time and fall back to utcTime when it
 * fails, so a date still comes out when the C library cannot convert.
 */
#include "base/clock.h"

#include <cstdio>
#include <cstdlib>

namespace base {

std::int64_t unixMillis() { return unixMillis(std::chrono::system_clock::now()); }

std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

namespace {

std::string formatRFC3339(const std::tm& tm, long offsetSeconds) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  const long minutes = offsetSeconds / 60;  // truncates toward zero, seconds dropped
  if (minutes == 0) {
    out += 'Z';
  } else {
    // The sign is taken off before the split, so it is printed once: -12600 s gives -210 minutes,
    // then 210 and "-03:30".
    const long m = std::labs(minutes);
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', m / 60, m % 60);
    out.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return out;
}

// Days-from-civil, so the UTC fallback needs neither gmtime_r nor gmtime_s.
std::tm utcTime(std::time_t t) {
  std::int64_t secs = static_cast<std::int64_t>(t);
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division truncates toward zero, so a time before 1970 is moved back to the midnight before it:
  // -1 gives day -1 and second 86399.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts days from 0000-03-01, which puts the leap day at the end of the counted year. Day 0 of
  // 1970 becomes 719468: era 4, year of era 369, day of year 306, hence 1 January 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(rem / 3600);
  tm.tm_min = static_cast<int>(rem % 3600 / 60);
  tm.tm_sec = static_cast<int>(rem % 60);
  return tm;
}

}  // namespace

std::string rfc3339Local(std::time_t t) {
  std::tm tm{};
  long offset = 0;
  if (!detail::localTime(t, tm, offset)) return formatRFC3339(utcTime(t), 0);
  return formatRFC3339(tm, offset);
}

std::string rfc3339LocalNow() { return rfc3339Local(std::time(nullptr)); }

std::string compactLocalTime(std::time_t t) {
  std::tm tm{};
  long offset = 0;
  if (!detail::localTime(t, tm, offset)) tm = utcTime(t);
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace base
