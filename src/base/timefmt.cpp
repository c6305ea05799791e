/*
 * Splits a time point into calendar fields at a given offset and writes those fields, or a
 * duration, as text. ToCivil does all the calendar arithmetic; the stamp formatters print its
 * fields without checking them. FormatRfc3339Nano builds on FormatRfc3339 and inserts the fraction
 * into its result.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <cstdlib>

namespace crv::base {

CivilTime ToCivil(std::chrono::system_clock::time_point t, int offset_seconds) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, where a plain cast would round towards zero.
  // The offset is added before the day is taken, so the date is the local one.
  const auto secs = floor<seconds>(t) + seconds(offset_seconds);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  // The remainder is never negative: one second before 1970 falls in day -1 and gives 23:59:59.
  const hh_mm_ss<seconds> hms{secs - days};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(hms.hours().count());
  c.minute = static_cast<int>(hms.minutes().count());
  c.second = static_cast<int>(hms.seconds().count());
  c.offset_seconds = offset_seconds;
  // Taken from `t` itself, as an offset in whole seconds cannot change the fraction. A quarter
  // second before 1970 gives 750000000.
  c.nanosecond = static_cast<int>((t - floor<seconds>(t)) / nanoseconds(1));
  return c;
}

std::string FormatRfc3339(const CivilTime& t) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.offset_seconds == 0) return out + "Z";
  // The sign is printed apart, so hours and minutes must both come from the absolute value: -19800
  // gives 5 and 30, thus "-05:30".
  const int abs_off = std::abs(t.offset_seconds);
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+',
                    abs_off / 3600, abs_off / 60 % 60);
  return out + std::string(buf, static_cast<std::size_t>(n));
}

std::string FormatRfc3339Nano(const CivilTime& t) {
  std::string text = FormatRfc3339(t);
  if (t.nanosecond == 0) return text;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09d", t.nanosecond);
  // The zero case has returned above, so a non-zero digit stops the loop before the point:
  // ".250000000" becomes ".25".
  std::string f(frac);
  while (f.back() == '0') f.pop_back();
  // With a four-digit year the date and time take 19 characters, so the fraction lands between the
  // seconds and the zone.
  return text.insert(19, f);
}

std::string FormatLogStamp(const CivilTime& t) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month,
                              t.day, t.hour, t.minute, t.second);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  // The magnitude below is negated as an unsigned number, because the smallest 64-bit value has no
  // positive signed counterpart.
  const bool negative = ns < 0;
  // Round to whole seconds, halves away from zero.
  std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  // Adding half a second before the division rounds halves up: 1499 ms gives 1, 1500 ms gives 2.
  // The sum fits, as the magnitude is at most 2^63.
  std::uint64_t secs = (mag + 500'000'000) / 1'000'000'000;
  // A duration that rounds to zero gets no sign, so -400 ms reads "0s".
  std::string out = negative && secs > 0 ? "-" : "";
  const std::uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes appear whenever hours do, even as 0, so 3603 seconds read "1h0m3s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

}  // namespace crv::base
