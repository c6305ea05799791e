// A redirect for client tests: GET, POST or any method on /redirect?to=URL[&status=3xx]
// answers the status (302 by default) with Location set to `to`, so that a test can send a
// client from this service to a second listener of its own and see what the client carries
// along (an Authorization header must not cross to another origin).
#pragma once

#include "http_types.h"

namespace crv::devservice {

inline constexpr char kRedirectPath[] = "/redirect";

// The answer for kRedirectPath: the redirect, or 400 {"detail"} when `to` is missing or the
// status is not one of 301, 302, 303, 307, 308.
Response RedirectAnswer(const Request& req);

}  // namespace crv::devservice
