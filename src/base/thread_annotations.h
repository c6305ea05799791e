#pragma once

// Lock annotations for readers (and for clang's -Wthread-safety where it is used). GCC ignores
// them; they still say which lock guards a field and what a caller must hold.

#if defined(__clang__)
#define CRV_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define CRV_REQUIRES(x) __attribute__((requires_capability(x)))
#define CRV_EXCLUDES(x) __attribute__((locks_excluded(x)))
#else
#define CRV_GUARDED_BY(x)
#define CRV_REQUIRES(x)
#define CRV_EXCLUDES(x)
#endif
