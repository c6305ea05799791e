#pragma once

// What a pool leaves out on this PC: aircraft folders and single liveries the user excluded on
// the website.

#include <cstdint>
#include <set>
#include <string>

#include "api/records.h"

namespace crv::sync {

struct Exclusions {
  std::set<std::string> aircraft;     // aircraft folder names, as dcs::NameKey gives them
  std::set<std::int64_t> liveries;  // livery ids

  // Whether the pool leaves `livery` out: its aircraft folder (letter case aside) or itself.
  bool Excludes(const api::SyncLivery& livery) const;
};

// The exclusions of `pool`.
Exclusions exclusionsOf(const api::SyncPool& pool);

}  // namespace crv::sync
