/*
 * Sends requests through a running service and compares the status, Location and body with a
 * table, which covers the routing to the redirect as well as the answer itself.
 */
#include "redirect.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace crv::devservice {
namespace {

using testing::Fetch;

class RedirectTest : public testing::ServiceTest {};

TEST_F(RedirectTest, AnswersTheStatusWithTheLocationGiven) {
  // The first target is percent-encoded, so that its own "?a=1" stays part of `to`; the answer
  // must carry it decoded. The last two rows are refusals.
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* location;  // nullptr: none expected
    const char* body;
  } cases[] = {
      {"GET", "/redirect?to=http%3A%2F%2F127.0.0.1%3A9%2Fx%3Fa%3D1", 302, "http://127.0.0.1:9/x?a=1",
       "redirected to http://127.0.0.1:9/x?a=1\n"},
      {"POST", "/redirect?status=307&to=%2Fadmin%2Fhealth", 307, "/admin/health",
       "redirected to /admin/health\n"},
      {"PUT", "/redirect?to=/y&status=308", 308, "/y", "redirected to /y\n"},
      {"GET", "/redirect", 400, nullptr, "{\"detail\":\"to is required\"}"},
      {"GET", "/redirect?to=/y&status=200", 400, nullptr,
       "{\"detail\":\"status must be 301, 302, 303, 307 or 308\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto r = Fetch(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // A row without a location expects an empty string here.
    EXPECT_EQ(r.Header("location"), c.location ? c.location : "");
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace crv::devservice
