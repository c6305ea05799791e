#pragma once

// A mutex held for one scope, in a form clang's lock analysis follows.

#include "base/thread_annotations.h"

namespace crv::base {

// Holds `mu` from construction to destruction, like std::unique_lock, but as a scoped
// capability: the fields `mu` guards may be used while it lives. A std::condition_variable_any
// may wait on it; the wait releases the mutex and takes it again before it returns, so to the
// code around the wait the mutex stays held. A predicate evaluated by the wait is a function
// of its own to the analysis: annotate it CRV_REQUIRES(mu).
template <class Mutex>
class CRV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) CRV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() CRV_RELEASE() { mu_.unlock(); }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  // For the waits of a condition variable, and for a holder that lets go of the mutex for a
  // while (every unlock is followed by a lock before the scope ends).
  void lock() CRV_ACQUIRE() { mu_.lock(); }
  void unlock() CRV_RELEASE() { mu_.unlock(); }

 private:
  Mutex& mu_;
};

}  // namespace crv::base
