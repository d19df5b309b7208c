// Wall-clock time: meter time stamps (milliseconds since the Unix epoch) and
// the local RFC 3339 time of the session log header.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace base {

// Milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t unixMillis();
std::int64_t unixMillis(std::chrono::system_clock::time_point t);

// The time in the process's local zone (TZ / the OS setting), RFC 3339
// without fractions of a second: "2024-05-01T13:45:00-03:00", with "Z"
// instead of the offset when the local offset is zero. An offset that is not
// a whole number of minutes is cut to whole minutes. If the C library cannot
// convert t to local time, the UTC form ("...Z") is returned.
//
// The zone is read when the C library first needs it; a program that changes
// TZ afterwards calls tzset() (_tzset() on Windows) itself.
std::string rfc3339Local(std::time_t t);
std::string rfc3339LocalNow();

// The same local time as eight digits of date, a hyphen and six of time:
// "20240501-134500" (names of files that sort by when they were made). UTC
// when the C library cannot convert t.
std::string compactLocalTime(std::time_t t);

namespace detail {
// Platform part (clock_posix.cpp / clock_win.cpp): local broken-down time of
// t and the local offset from UTC in seconds (east positive). False when the
// C library cannot convert t.
bool localTime(std::time_t t, std::tm& out, long& offsetSeconds);
}  // namespace detail

}  // namespace base
