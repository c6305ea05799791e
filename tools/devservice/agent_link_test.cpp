// Linking a device: link start and poll, approval through the admin interface and through the
// link page, and the refusals a polling agent must be able to tell apart.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "encoding.h"
#include "sha256.h"
#include "test_support.h"

namespace crv::devservice {
namespace {

class LinkTest : public testing::ServiceTest {
 protected:
  // Starts a link as an agent would; returns the answer.
  Json StartLink(const std::string& token, const std::string& device_name = "PILOT-PC") {
    // Only the hash of the token is sent; the test keeps the token itself for later calls. The
    // empty third argument means no device token.
    auto r = Agent("POST", "/api/v1/agent/link/start", "",
                   {{"device_name", device_name}, {"token_hash", Sha256Hex(token)}});
    // EXPECT and not ASSERT, because the fatal form can only be used in functions returning void.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JsonBody();
  }
  testing::HttpResult Poll(const std::string& code) {
    return Agent("GET", "/api/v1/agent/link/poll?code=" + code, "");
  }
};

// The announced link page address can be set, so tests can see how an agent shows an odd one;
// the empty text restores the address built from the Host header.
TEST_F(LinkTest, LinkPageAddressCanBeSet) {
  const std::string usual = "http://127.0.0.1:" + std::to_string(port()) + "/link";
  const struct {
    std::string set;
    std::string announced;
  } cases[] = {{"javascript:alert(1)", "javascript:alert(1)"},
               {"https://squad.example/link?x=<b>", "https://squad.example/link?x=<b>"},
               {"", usual}};
  // The cases run in order on one server, each replacing the previous setting. The empty text must
  // stay last, since it shows that a set address can be undone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(Admin("POST", "/admin/settings", {{"link_url", c.set}})["link_url"], c.set);
    EXPECT_EQ(StartLink(RandomToken())["link_url"], c.announced);
  }
}

TEST_F(LinkTest, ApprovedCodeLinksTheTokenWhoseHashWasSent) {
  std::int64_t account = CreateAccount("pilot");
  const std::string token = RandomToken();
  Json start = StartLink(token);
  const std::string code = start["code"];
  // Four characters, a dash and four more; the typed-code test below relies on the dash at index
  // 4.
  EXPECT_EQ(code.size(), 9u);
  EXPECT_EQ(start["expires_in"], 600);
  EXPECT_EQ(start["link_url"], "http://127.0.0.1:" + std::to_string(port()) + "/link");

  auto pending = Poll(code);
  // Fatal on purpose: the checks that follow read fields which an error answer would not have.
  ASSERT_EQ(pending.status, 200);
  EXPECT_EQ(pending.JsonBody()["status"], "pending");
  EXPECT_EQ(pending.JsonBody()["device_id"], 0);
  // The token is not usable before approval.
  EXPECT_EQ(Agent("POST", "/api/v1/agent/hello", token,
                  {{"agent_version", "0.1.11"}, {"dcs_variants", Json::array()}})
                .status,
            401);

  // Approval supplies the account, which the agent never sent. The poll and the hello after it
  // must both report the device id created here.
  Json approved = Admin("POST", "/admin/links/approve", {{"code", code}, {"account_id", account}});
  auto linked = Poll(code);
  ASSERT_EQ(linked.status, 200);
  EXPECT_EQ(linked.JsonBody()["status"], "linked");
  EXPECT_EQ(linked.JsonBody()["device_id"], approved["device_id"]);
  EXPECT_EQ(linked.JsonBody()["user_name"], "pilot");

  // The same token that got 401 above is now accepted, with no further step by the agent.
  auto hello = Agent("POST", "/api/v1/agent/hello", token,
                     {{"agent_version", "0.1.11"}, {"dcs_variants", {"DCS", "DCS.openbeta"}}});
  ASSERT_EQ(hello.status, 200) << hello.body;
  EXPECT_EQ(hello.JsonBody()["device_id"], approved["device_id"]);
  EXPECT_EQ(hello.JsonBody()["user_name"], "pilot");

  // A used code cannot be approved again.
  EXPECT_EQ(AdminRaw("POST", "/admin/links/approve", {{"code", code}, {"account_id", account}})
                .status,
            409);
}

TEST_F(LinkTest, LinkPageApprovesATypedCode) {
  // A second account, created first, makes the choice on the form count: linking to whichever
  // account comes first would give "wingman" and fail the user_name check.
  CreateAccount("wingman");
  std::int64_t pilot = CreateAccount("pilot");
  const std::string token = RandomToken();
  const std::string code = StartLink(token)["code"];

  auto page = testing::Fetch(port(), "GET", "/link?code=" + code);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.Header("content-type").find("text/html"), std::string::npos);
  // The code from the query must already be filled in, so a person following the link does not
  // have to type it.
  EXPECT_NE(page.body.find("value=\"" + code + "\""), std::string::npos);
  EXPECT_NE(page.body.find(">pilot</option>"), std::string::npos);

  // People type codes in any letter case, with or without the dash.
  std::string typed = code.substr(0, 4) + code.substr(5);
  // The cast to unsigned char is required, as std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto submitted = testing::Fetch(port(), "POST", "/link",
                                  "code=" + typed + "&account=" + std::to_string(pilot),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  EXPECT_NE(submitted.body.find("Linked"), std::string::npos);
  EXPECT_EQ(Poll(code).JsonBody()["user_name"], "pilot");

  // A well-formed code that was not issued in this test, so the 404 comes from the lookup.
  auto unknown = testing::Fetch(port(), "POST", "/link", "code=ZZZZ-ZZZZ&account=1",
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(LinkTest, RefusedUnknownAndExpiredCodesAreClientErrors) {
  // Unknown, missing, refused and expired codes give 404, 422, 403 and 410, so an agent can tell
  // from the status alone why to stop polling.
  EXPECT_EQ(Poll("NOPE-NOPE").status, 404);
  EXPECT_EQ(Agent("GET", "/api/v1/agent/link/poll", "").status, 422);

  const std::string refused = StartLink(RandomToken())["code"];
  Admin("POST", "/admin/links/refuse", {{"code", refused}});
  auto r = Poll(refused);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.JsonBody()["detail"], "link code was refused");

  // A code of one second answers "pending" until its second is over, then "expired": polled
  // until the answer changes, which must not come sooner.
  Admin("POST", "/admin/settings", {{"link_expires_in", 1}});
  // Taken before the link starts, so the code's second begins no earlier than this. That makes the
  // lower bound checked after the loop hold however slow the machine is.
  const auto before_start = std::chrono::steady_clock::now();
  const std::string expiring = StartLink(RandomToken())["code"];
  testing::HttpResult expired = Poll(expiring);
  EXPECT_EQ(expired.status, 200) << expired.body;
  // Bounds the loop: a code that never expires leaves it after 30 seconds still at 200, and the
  // check for 410 then fails instead of the test hanging.
  const auto give_up = before_start + std::chrono::seconds(30);
  while (expired.status == 200 && std::chrono::steady_clock::now() < give_up) {
    EXPECT_EQ(expired.JsonBody()["status"], "pending");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    expired = Poll(expiring);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - before_start, std::chrono::seconds(1));
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.JsonBody()["detail"], "link code expired");
  // Expiry must hold on the admin side too, not just for the polling agent.
  std::int64_t late = CreateAccount("late");
  EXPECT_EQ(AdminRaw("POST", "/admin/links/approve", {{"code", expiring}, {"account_id", late}})
                .status,
            410);
}

TEST_F(LinkTest, LinkStartValidatesItsBody) {
  struct Case {
    Json body;
    int status;
  };
  // In order: a hash too short, one in upper case, one missing, a name of the wrong type, and an
  // empty name, which is accepted because LinkStart only requires it to be a string.
  const std::vector<Case> cases = {
      {{{"device_name", "pc"}, {"token_hash", "abc"}}, 422},
      {{{"device_name", "pc"}, {"token_hash", std::string(64, 'A')}}, 422},
      {{{"device_name", "pc"}}, 422},
      {{{"device_name", 5}, {"token_hash", std::string(64, 'a')}}, 422},
      {{{"device_name", ""}, {"token_hash", std::string(64, 'a')}}, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Agent("POST", "/api/v1/agent/link/start", "", c.body).status, c.status)
        << c.body.dump();
  }
  // Uses Fetch directly because the Agent helper is given JSON values and could not send broken
  // text. Unparsable bodies give 400, apart from the 422 for wrong fields.
  auto not_json = testing::Fetch(port(), "POST", "/api/v1/agent/link/start", "{oops",
                                 {{"Content-Type", "application/json"}});
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(not_json.JsonBody()["detail"].is_string());
}

}  // namespace
}  // namespace crv::devservice
