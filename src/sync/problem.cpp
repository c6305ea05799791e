/*
 * Sorts a sync failure into one short sentence for the user; serviceFailure marks transport
 * failures beforehand so that plainProblem can tell them from the rest.
 */
#include "sync/problem.h"

#include "api/error.h"

namespace crv::sync {

const ErrorKind kFoldersUnreadable{"DCS folders unreadable"};
const ErrorKind kServiceUnreachable{"service unreachable"};
const ErrorKind kStateUnsaved{"state not saved"};

std::string plainProblem(const Error& e) {
  if (e.Is(kCancelled)) return "The last check was stopped";
  // Has to come before the general service error below, which a 401 would match too.
  if (api::IsStatus(e, 401)) return "This PC is no longer linked";
  if (api::FindError(e) != nullptr) return "The squad service answered with an error";
  if (e.Is(kServiceUnreachable)) return "Cannot reach the squad service";
  if (e.Is(kFoldersUnreadable)) return "Could not read the DCS folders";
  if (e.Is(kStateUnsaved)) return "Could not save the agent's state";
  return "The last check failed";
}

Error serviceFailure(const Error& e) {
  // A cancelled call says nothing about whether the service can be reached, so it is not marked.
  if (api::FindError(e) != nullptr || e.Is(kCancelled)) return e;
  return e.Mark(kServiceUnreachable);
}

}  // namespace crv::sync
