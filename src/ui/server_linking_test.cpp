/*
 * Takes the page's linking flow through a development service, from asking for a code to an
 * approval, a refusal or a failure of the service. Each test starts with a fresh account and a
 * running server. A start request gets a code from the service, the agent polls that code in the
 * background, and the tests watch the stored token, the link status and the log for its outcome.
 */
#include "ui/server_test_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "testing/devservice.h"
#include "testing/raw_http.h"
#include "testing/wait_until.h"

namespace crv::ui {
namespace {

using namespace std::chrono_literals;

// Linking against the development service.
class LinkingTest : public ServerTest {
 protected:
  // The port number in the account name tells runs apart. The server is started last, and a failed
  // check before it keeps the test body from running.
  void SetUp() override {
    CRV_NEED_DEVSERVICE(url_);
    service_ = std::make_unique<testing::DevService>(url_);
    auto account = service_->CreateAccount("linker-" + std::to_string(FreePort()));
    ASSERT_TRUE(account);
    account_ = *account;
    Build(url_);
    Start();
  }
  std::string url_;
  std::unique_ptr<testing::DevService> service_;
  std::int64_t account_ = 0;
};

TEST_F(LinkingTest, SimultaneousStartsMakeOneCallAndShareTheCode) {
  // Clears the service's record, so the count below holds this test's calls alone.
  ASSERT_TRUE(service_->ClearRequests());
  testing::RawResponse a, b;
  // Each thread writes its own answer, and both are read after the joins, so no lock is needed.
  std::thread first([&] { a = Post("/api/link/start"); });
  std::thread second([&] { b = Post("/api/link/start"); });
  first.join();
  second.join();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(a.body, b.body);
  auto calls = service_->Requests("/api/v1/agent/link/start");
  ASSERT_TRUE(calls);
  EXPECT_EQ(calls->size(), 1u);
  EXPECT_EQ(Post("/api/link/start").body, a.body) << "a living code is handed out again";
  EXPECT_EQ(service_->Requests("/api/v1/agent/link/start")->size(), 1u);

  auto status = base::ParseJson(Post("/api/link/status").body);
  ASSERT_TRUE(status);
  auto started = base::ParseJson(a.body);
  EXPECT_EQ((*status)["code"], (*started)["code"]);
  EXPECT_EQ((*status)["url"], (*started)["url"]);
  EXPECT_EQ((*status)["linked"], false);
  EXPECT_NE((*status)["expires"], "0001-01-01T00:00:00Z");

  // Approval links the PC: the token is stored and a cycle is asked for.
  ASSERT_TRUE(service_->ApproveLink((*started)["code"], account_));
  // The background poll stores the token, so it has to be waited for.
  EXPECT_TRUE(testing::WaitUntil([this] { return !cfg_->Token().empty(); }));
  // The same length that newDeviceToken gives.
  EXPECT_EQ(cfg_->Token().size(), 43u);
  auto linked = base::ParseJson(Post("/api/link/status").body);
  EXPECT_EQ((*linked)["linked"], true);
  EXPECT_EQ((*linked)["code"], "") << "no code in flight any more";
  EXPECT_EQ((*linked)["expires"], "0001-01-01T00:00:00Z");
  const auto lines = log_->Tail(10);
  EXPECT_NE(lines.back().find("linked to account linker-"), std::string::npos) << lines.back();
}

TEST_F(LinkingTest, RefusedCodeEndsThePoll) {
  auto started = base::ParseJson(Post("/api/link/start").body);
  ASSERT_TRUE(started && started->contains("code"));
  const std::string code = (*started)["code"];
  ASSERT_TRUE(service_->RefuseLink(code));
  // The refusal is seen by the poll, so the log line marks the moment from which the code must be
  // gone.
  EXPECT_TRUE(Logged("link code " + code + " rejected: HTTP 403"));
  auto status = base::ParseJson(Post("/api/link/status").body);
  EXPECT_EQ((*status)["code"], "");
}

TEST_F(LinkingTest, ServiceFailureIsABadGateway) {
  // The fault is used up by the first request, which is why the second can get its code.
  ASSERT_TRUE(service_->AddFault({{"kind", "status"}, {"path_prefix", "/api/v1/agent/link/start"}, {"status", 503}}));
  auto r = Post("/api/link/start");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("HTTP 503"), std::string::npos) << r.body;
  EXPECT_EQ(Post("/api/link/start").status, 200) << "the next request starts afresh";
}

}  // namespace
}  // namespace crv::ui
