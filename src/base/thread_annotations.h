#pragma once

// Lock annotations, checked by clang's -Wthread-safety (scripts/check-locks.sh builds the agent
// that way, against libc++, whose std::mutex and std::lock_guard carry the same annotations).
// GCC ignores them; they still say which lock guards a field and what a caller must hold.

#if defined(__clang__)
#define CRV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CRV_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (std::lock_guard works on it).
#define CRV_CAPABILITY(name) CRV_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their own lifetime (base::UniqueLock).
#define CRV_SCOPED_CAPABILITY CRV_THREAD_ANNOTATION(scoped_lockable)
// A field read and written only while the lock `x` is held.
#define CRV_GUARDED_BY(x) CRV_THREAD_ANNOTATION(guarded_by(x))
// A function its caller calls holding `x` (or, without an argument, the object itself).
#define CRV_REQUIRES(...) CRV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes `x` itself, so its caller must not hold it.
#define CRV_EXCLUDES(...) CRV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The lock and unlock functions of a capability type.
#define CRV_ACQUIRE(...) CRV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CRV_RELEASE(...) CRV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function the analysis cannot follow; the comment beside it says why it is safe.
#define CRV_NO_THREAD_SAFETY_ANALYSIS CRV_THREAD_ANNOTATION(no_thread_safety_analysis)
