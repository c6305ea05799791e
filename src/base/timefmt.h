#pragma once

// Texts of times and durations. Conversion to local time is the platform's (platform/clock.h);
// these functions only format.

#include <chrono>
#include <cstdint>
#include <string>

namespace crv::base {

// A moment as seen on a wall clock with a known offset from UTC.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int offset_seconds = 0;  // local time minus UTC
  int nanosecond = 0;      // 0-999999999, written only by FormatRfc3339Nano
};

// The text of the zero time (no time at all) in JSON answers.
inline constexpr char kZeroTimeText[] = "0001-01-01T00:00:00Z";

// The civil time of `t` at a fixed offset from UTC.
CivilTime ToCivil(std::chrono::system_clock::time_point t, int offset_seconds);

// RFC 3339 with zone offset and no fractions: 2024-05-01T09:03:07+02:00, or ...Z at offset 0.
std::string FormatRfc3339(const CivilTime& t);

// As FormatRfc3339, with the fraction of the second when there is one: up to nine digits,
// trailing zeros dropped (2024-05-01T09:03:07.25+02:00).
std::string FormatRfc3339Nano(const CivilTime& t);

// The log's local stamp: 2024-05-01 09:03:07 (24-hour clock, no fractions, no zone).
std::string FormatLogStamp(const CivilTime& t);

// A duration rounded to whole seconds (halves away from zero) and written with unit letters:
// 0s, 42s, 1m5s, 1h0m3s, 26h0m0s; negative durations get a leading '-'.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace crv::base
