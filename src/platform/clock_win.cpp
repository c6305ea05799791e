#include <time.h>

#include "platform/clock.h"

namespace crv::platform {

base::CivilTime LocalTime(std::chrono::system_clock::time_point t) {
  const __time64_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (::_localtime64_s(&local, &secs) != 0) return base::ToCivil(t, 0);
  // The offset is the local wall clock read as if it were UTC, minus the real UTC seconds.
  const __time64_t as_utc = ::_mkgmtime64(&local);
  if (as_utc == -1) return base::ToCivil(t, 0);
  return base::ToCivil(t, static_cast<int>(as_utc - secs));
}

}  // namespace crv::platform
