#pragma once

// Failure kinds of the sync steps and the small text helpers their messages share.

#include <string>
#include <string_view>

#include "base/error.h"

namespace crv::sync {

// Marks a failure the user has to resolve on disk (the reconcile step turns it into a conflict
// record); every failure not marked is ordinary and retried by the next cycle.
extern const ErrorKind kConflictError;
// `cause` marked as a conflict, with the same text.
inline Error conflictError(const Error& cause) { return cause.Mark(kConflictError); }
inline bool IsConflict(const Error& e) { return e.Is(kConflictError); }

// Whether `text` is exactly 64 characters 0-9 or a-f (upper case refused).
bool isHex64(std::string_view text);
// The first 12 characters of a hash, for messages; the whole text when it is shorter.
std::string shortHash(std::string_view hash);

}  // namespace crv::sync
