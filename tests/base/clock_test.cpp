#include "base/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

// Named, not anonymous: gtest keeps the parameter type in a template of its own.
namespace base_clock_test {

// Sets TZ for one test and puts the old value back afterwards; the test
// runner on Windows shares one process among every test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(value);
  }
  ~ScopedTZ() { set(old_ ? old_->c_str() : nullptr); }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  static void set(const char* value) {
#ifdef _WIN32
    _putenv_s("TZ", value ? value : "");
    _tzset();
#else
    if (value) {
      setenv("TZ", value, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }
  std::optional<std::string> old_;
};

struct ZoneCase {
  const char* name;
  const char* tz;
  std::time_t t;
  const char* want;
  const char* windowsSkip;  // why the case cannot run on Windows, or null
};

// The Windows C runtime reads only the "NAMEhh[:mm][DST]" form from TZ.
constexpr const char* kOlson = "the Windows C runtime does not read Olson zone names from TZ";
// Real Windows applies US rules to a TZ daylight name; Wine's runtime applies none.
constexpr const char* kWineDST = "the C runtime under Wine applies no daylight saving rule to a TZ value";

class BaseClockRFC3339 : public ::testing::TestWithParam<ZoneCase> {};

// 2024-05-01T16:45:00Z
constexpr std::time_t kMay2024 = 1714581900;

}  // namespace base_clock_test

using namespace base_clock_test;

TEST_P(BaseClockRFC3339, FormatsLocalTimeWithItsOffset) {
  const auto& c = GetParam();
#ifdef _WIN32
  if (c.windowsSkip) GTEST_SKIP() << c.windowsSkip;
#endif
  ScopedTZ tz(c.tz);
  EXPECT_EQ(base::rfc3339Local(c.t), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, BaseClockRFC3339,
    ::testing::Values(
        ZoneCase{"UtcIsZ", "UTC0", kMay2024, "2024-05-01T16:45:00Z", nullptr},
        ZoneCase{"FixedMinus3", "BRT3", kMay2024, "2024-05-01T13:45:00-03:00", nullptr},
        ZoneCase{"FixedPlus0530", "IST-5:30", kMay2024, "2024-05-01T22:15:00+05:30", nullptr},
        ZoneCase{"UsSummerTime", "EST5EDT", kMay2024, "2024-05-01T12:45:00-04:00", kWineDST},
        ZoneCase{"UsWinterTime", "EST5EDT", 1704067200, "2023-12-31T19:00:00-05:00", nullptr},
        ZoneCase{"EpochInUTC", "UTC0", 0, "1970-01-01T00:00:00Z", nullptr},
        ZoneCase{"SaoPaulo", "America/Sao_Paulo", kMay2024, "2024-05-01T13:45:00-03:00", kOlson},
        ZoneCase{"SaoPauloSummer2018", "America/Sao_Paulo", 1516017600, "2018-01-15T10:00:00-02:00", kOlson},
        ZoneCase{"SaoPauloLocalMeanTime", "America/Sao_Paulo", -2000000000, "1906-08-16T17:20:12-03:06", kOlson},
        ZoneCase{"StJohnsHalfHour", "America/St_Johns", 1704067200, "2023-12-31T20:30:00-03:30", kOlson}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BaseClock, NowIsUnixTimeInMilliseconds) {
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t ms = base::unixMillis();
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_GE(ms, before * 1000);
  EXPECT_LT(ms, (after + 1) * 1000);
  EXPECT_EQ(base::unixMillis(std::chrono::system_clock::from_time_t(kMay2024) + std::chrono::milliseconds(250)),
            kMay2024 * 1000 + 250);
}

TEST(BaseClock, NowHasTheRFC3339Shape) {
  ScopedTZ tz("BRT3");
  const std::string now = base::rfc3339LocalNow();
  // yyyy-mm-ddThh:mm:ss-03:00
  const std::string shape = "dddd-dd-ddTdd:dd:dd-03:00";
  ASSERT_EQ(now.size(), shape.size()) << now;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
    } else {
      EXPECT_EQ(now[i], shape[i]) << now;
    }
  }
}
