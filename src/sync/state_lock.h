#pragma once

#include "state/state.h"

namespace crv::sync {

// Holds the state lock for one scope.
class StateLock {
 public:
  explicit StateLock(state::State& st) : st_(st) { st_.Lock(); }
  ~StateLock() { st_.Unlock(); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  state::State& st_;
};

}  // namespace crv::sync
