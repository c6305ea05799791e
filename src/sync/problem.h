#pragma once

// A failed sync cycle in the words a user reads first; the failure's own text follows them
// on the page for whoever needs the detail.

#include <string>

#include "base/error.h"

namespace crv::sync {

// The enabled DCS folders could not be found or read.
extern const ErrorKind kFoldersUnreadable;
// The service could not be reached or gave no usable answer at the transport level.
extern const ErrorKind kServiceUnreachable;
// The state file could not be saved.
extern const ErrorKind kStateUnsaved;

// "Cannot reach the squad service", "This PC is no longer linked", ...; never empty.
std::string plainProblem(const Error& e);

// A failure of a call to the service: the service's own failures keep their kind, anything
// else (no connection, a broken answer) is marked kServiceUnreachable.
Error serviceFailure(const Error& e);

}  // namespace crv::sync
