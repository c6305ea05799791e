/*
 * Checks matching on a small route table without a server; the handlers are never called, only the
 * match is examined.
 */
#include "router.h"

#include <gtest/gtest.h>

namespace crv::devservice {
namespace {

Response Named(std::string name) {
  Response r;
  r.body = std::move(name);
  return r;
}

TEST(Router, MatchesPlaceholdersAndMethods) {
  Router router;
  router.Add(http::verb::get, "/u/{}", [](Call&) { return Named("get"); });
  router.Add(http::verb::delete_, "/u/{}", [](Call&) { return Named("delete"); });
  router.Add(http::verb::put, "/u/{}/b/{}/c/{}", [](Call&) { return Named("chunk"); }, true);

  auto m = router.Find(http::verb::put, "/u/s1/b/h2/c/7");
  ASSERT_NE(m.route, nullptr);
  EXPECT_TRUE(m.route->needs_device);
  EXPECT_EQ(m.params, (std::vector<std::string>{"s1", "h2", "7"}));

  auto del = router.Find(http::verb::delete_, "/u/x");
  ASSERT_NE(del.route, nullptr);
  EXPECT_EQ(del.route->method, http::verb::delete_);

  auto wrong_method = router.Find(http::verb::post, "/u/x");
  EXPECT_EQ(wrong_method.route, nullptr);
  EXPECT_EQ(wrong_method.status, 405u);
  // The methods are listed in the order the routes were added.
  EXPECT_EQ(wrong_method.allow, "GET, DELETE");

  // "/u" and "/u/x/" have the wrong number of segments, and "/u/" has an empty placeholder.
  // "/u//b/h/c/1" would be a 405 through the PUT route if an empty placeholder were accepted.
  for (const char* path : {"/u", "/u/", "/u/x/", "/u//b/h/c/1", "/v/x", "/u/x/y"}) {
    auto miss = router.Find(http::verb::get, path);
    EXPECT_EQ(miss.route, nullptr) << path;
    EXPECT_EQ(miss.status, 404u) << path;
  }
}

}  // namespace
}  // namespace crv::devservice
