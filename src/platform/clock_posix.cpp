/*
 * Converts a time point to local civil time with the offset in force at that instant, not today's.
 */
#include <time.h>

#include "platform/clock.h"

namespace crv::platform {

base::CivilTime LocalTime(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // Without a usable local time, the result falls back to UTC.
  if (::localtime_r(&secs, &tm) == nullptr) return base::ToCivil(t, 0);
  return base::ToCivil(t, static_cast<int>(tm.tm_gmtoff));
}

}  // namespace crv::platform
