#include "app/loopback.h"

#include <gtest/gtest.h>

#include "testing/http_fixture.h"
#include "testing/temp_dir.h"

namespace crv::app {
namespace {

using testing::HttpAnswer;
using testing::HttpFixture;
using testing::RawReply;
using testing::RawRequest;

TEST(LoopbackTest, QuitRequestGoesStraightToThePortWithExactlyItsHeaders) {
  // A proxy named by the environment must never see the request.
  HttpFixture proxy([](const RawRequest&) { return RawReply{HttpAnswer(502, "Bad Gateway", "")}; });
  testing::ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
  testing::ScopedEnv http_proxy_upper("HTTP_PROXY", proxy.url().c_str());
  testing::ScopedEnv all_proxy("ALL_PROXY", proxy.url().c_str());

  int port = 0;
  {
    HttpFixture agent([](const RawRequest&) {
      return RawReply{HttpAnswer(200, "OK", "{\"ok\":true}\n", {"Content-Type: application/json"})};
    });
    port = agent.port();
    EXPECT_FALSE(portFree(port)) << "something answers";
    postQuit(port);
    const auto got = agent.requests();
    // The probe connected without a request; the quit request is the only one.
    ASSERT_EQ(got.size(), 1u);
    const RawRequest& req = got[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/quit");
    EXPECT_EQ(req.Header("X-Requested-With"), "crv-agent");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(req.HasHeader("Origin"));
    EXPECT_EQ(req.body, "{}");
  }
  EXPECT_TRUE(portFree(port)) << "nothing answers once the listener is gone";
  postQuit(port);  // to a silent port: nothing happens, nothing fails
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace crv::app
