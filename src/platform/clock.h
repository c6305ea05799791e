#pragma once

#include <chrono>

#include "base/timefmt.h"

namespace crv::platform {

// `t` as local wall-clock time of this computer, with its offset from UTC at that moment.
base::CivilTime LocalTime(std::chrono::system_clock::time_point t);

}  // namespace crv::platform
