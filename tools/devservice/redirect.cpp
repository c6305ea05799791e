/*
 * Builds the redirect answer from the decoded query, checking the target first and then the
 * status, so a request wrong in both is told about the target.
 */
#include "redirect.h"

#include "encoding.h"

namespace crv::devservice {

Response RedirectAnswer(const Request& req) {
  const auto query = ParseQuery(req.query);
  const auto to = query.find("to");
  if (to == query.end() || to->second.empty()) return ErrorResponse(400, "to is required");
  std::int64_t status = 302;
  if (const auto s = query.find("status"); s != query.end()) {
    // Text that is not a number becomes 0, which the check below refuses.
    status = ParseInt64(s->second).value_or(0);
  }
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
    return ErrorResponse(400, "status must be 301, 302, 303, 307 or 308");
  }
  Response res;
  res.status = static_cast<unsigned>(status);
  res.SetHeader("Location", to->second);
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = "redirected to " + to->second + "\n";
  return res;
}

}  // namespace crv::devservice
