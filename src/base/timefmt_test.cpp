/*
 * Formats one fixed moment at several offsets and with several fractions, and a set of durations,
 * and compares the texts. The moment is built from calendar parts, so the results do not depend on
 * the clock or the zone of the machine.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace crv::base {
namespace {

using namespace std::chrono;

// The offset of -8 hours carries 07:03 back past midnight and into the month before, which shows
// that the date is computed after the shift. The offset of -5:30 covers a zone with minutes.
TEST(TimeFmtTest, Rfc3339AndLogStamp) {
  // 2024-05-01T07:03:07Z
  const sys_seconds t = sys_days{year{2024} / May / 1} + hours(7) + minutes(3) + seconds(7);
  const struct {
    int offset;
    const char* rfc3339;
    const char* stamp;
  } cases[] = {
      {0, "2024-05-01T07:03:07Z", "2024-05-01 07:03:07"},
      {2 * 3600, "2024-05-01T09:03:07+02:00", "2024-05-01 09:03:07"},
      {-(5 * 3600 + 30 * 60), "2024-05-01T01:33:07-05:30", "2024-05-01 01:33:07"},
      {-8 * 3600, "2024-04-30T23:03:07-08:00", "2024-04-30 23:03:07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // The added 999 ms must not show: both formats cut the fraction instead of rounding the second
    // up.
    const CivilTime civil = ToCivil(t + milliseconds(999), c.offset);
    EXPECT_EQ(FormatRfc3339(civil), c.rfc3339);
    EXPECT_EQ(FormatLogStamp(civil), c.stamp);
  }
}

TEST(TimeFmtTest, FractionsKeepOnlyTheirSignificantDigits) {
  const sys_seconds t = sys_days{year{2024} / May / 1} + hours(7) + minutes(3) + seconds(7);
  const struct {
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "2024-05-01T09:03:07+02:00"},
      {milliseconds(250), "2024-05-01T09:03:07.25+02:00"},
      {nanoseconds(1), "2024-05-01T09:03:07.000000001+02:00"},
      {nanoseconds(999'999'999), "2024-05-01T09:03:07.999999999+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The sum counts nanoseconds and converts implicitly only where system_clock ticks as finely,
    // so this line needs such a clock to compile.
    EXPECT_EQ(FormatRfc3339Nano(ToCivil(t + c.frac, 2 * 3600)), c.want);
  }
}

// The pair of 499 and 500 ms pins the rounding border, and 26 hours show that hours are not
// carried into days.
TEST(TimeFmtTest, DurationsRoundToWholeSeconds) {
  const struct {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {seconds(0), "0s"},          {milliseconds(499), "0s"},    {milliseconds(500), "1s"},
      {seconds(42), "42s"},        {seconds(65), "1m5s"},        {seconds(3603), "1h0m3s"},
      {milliseconds(1500), "2s"},  {hours(26), "26h0m0s"},       {seconds(-42), "-42s"},
      {minutes(10), "10m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

}  // namespace
}  // namespace crv::base
