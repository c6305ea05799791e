#pragma once

// The checks in front of the control API and the helpers every handler answers with.
//
// The control page is served on loopback, but any web page the user visits could still send
// requests to it. The host check refuses requests that arrive under a foreign name (DNS
// rebinding); the guard lets state-changing requests through only when they come from the page
// itself: POST, the custom "X-Requested-With" header (which a foreign page cannot send without a
// preflight that this server never approves), and a loopback Origin when there is one.

#include <string>

#include "base/json.h"
#include "base/json_writer.h"
#include "ui/http_server.h"

namespace crv::ui {

inline constexpr std::size_t kGuardedBodyLimit = 1 << 20;

// Wraps `next` so that it runs only for a Host header that, lower-cased, is exactly
// 127.0.0.1:<port>, localhost:<port> or [::1]:<port>; others get 403 "forbidden host". Sets
// X-Content-Type-Options: nosniff on what passes.
HttpHandler hostCheck(int port, HttpHandler next);

// Wraps `next` for a state-changing route: POST only (405 "POST only" with Allow: POST),
// X-Requested-With exactly "crv-agent" (403 "forbidden"), an Origin that is absent, empty or a
// loopback http origin (403 "forbidden"). None of these reads the body; for `next` it is
// limited to 1 MiB (reading a longer one fails), which a handler that decodes a body answers
// as a bad request.
HttpHandler guard(HttpHandler next);

// A JSON answer: status 200, application/json, Cache-Control: no-store, the compact JSON text
// with "<", ">" and "&" escaped, and one line feed.
void writeJSON(HttpResponse& res, const base::Json& value);
// For a long answer written member by member: a writer in writeJSON's form, and the same answer
// from it once every object and list in it is closed.
base::JsonWriter jsonWriter();
void writeJSON(HttpResponse& res, base::JsonWriter out);
// The answer {"ok": true}.
void ok(HttpResponse& res);
// A plain-text failure: the status, text/plain; charset=utf-8, nosniff, the message and a line
// feed. The page shows the message to the user.
void httpError(HttpResponse& res, int status, const std::string& message);

// The JSON body of a guarded request, read now, or the failure for the handler to answer as
// a bad request (too large, not JSON, a number out of range).
Result<base::Json> decodeBody(const HttpRequest& req);

}  // namespace crv::ui
