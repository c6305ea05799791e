// Fault injection through the admin interface, observed by a client of the agent API.
#include <gtest/gtest.h>

#include <chrono>

#include "demo_seed.h"
#include "sha256.h"
#include "test_support.h"

namespace crv::devservice {
namespace {

// Gives each test one account in one pool, with a linked device and one published livery whose
// single file is the blob under test.
class FaultsTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    // Has to come first, since the calls below already talk to the service.
    ServiceTest::SetUp();
    std::int64_t account = CreateAccount("pilot");
    std::int64_t pool = CreatePool("Squadron");
    AddMember(pool, account);
    token_ = NewDevice(account);
    // The size is the base for the numbers in the tests: 200,000 bytes take half a second at
    // 400,000 bytes per second, and the range from 100,000 on leaves 100,000.
    content_ = std::string(200'000, 'b');
    content_[0] = 'a';
    Publish(pool, account, "A", "B", {{"description.lua", content_}});
    // Blobs are addressed by the hash of their content, so the path follows from the bytes alone.
    blob_path_ = "/api/v1/agent/blobs/" + Sha256Hex(content_);
  }
  testing::HttpResult Sync() { return Agent("GET", "/api/v1/agent/sync", token_); }

  std::string token_, content_, blob_path_;
};

TEST_F(FaultsTest, StatusFaultAnswersTheNextRequestsThenStops) {
  Admin("POST", "/admin/faults",
        {{"kind", "status"}, {"path_prefix", "/api/v1/agent/sync"}, {"count", 2},
         {"status", 503}, {"detail", "maintenance"}});
  for (int i = 0; i < 2; ++i) {
    auto r = Sync();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.JsonBody()["detail"], "maintenance");
  }
  EXPECT_EQ(Sync().status, 200);
  // A rule whose count ran out disappears from the list instead of staying there with 0.
  EXPECT_EQ(Admin("GET", "/admin/faults"), Json::array());
}

TEST_F(FaultsTest, StatusFaultCanCarryAnyDetailOrBody) {
  // Neither path nor count is given: the default prefix covers the sync call and the default count
  // is 1. The rule is therefore gone before the second one is added.
  Admin("POST", "/admin/faults",
        {{"kind", "status"}, {"status", 409}, {"detail", {{"error", "y"}, {"code", 3}}}});
  auto r = Sync();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.JsonBody()["detail"]["error"], "y");

  Admin("POST", "/admin/faults",
        {{"kind", "status"}, {"status", 599}, {"body", "<html>down</html>"}});
  auto raw = Sync();
  EXPECT_EQ(raw.status, 599);
  EXPECT_EQ(raw.body, "<html>down</html>");
}

TEST_F(FaultsTest, RulesMatchByPrefixAndMethodAndNeverTouchAdmin) {
  // The prefix "/" would match admin paths as well, yet the admin calls below have to go through.
  // Otherwise a rule like this could not be removed any more.
  Admin("POST", "/admin/faults", {{"kind", "status"}, {"path_prefix", "/"}, {"method", "POST"},
                                  {"count", -1}, {"status", 500}});
  EXPECT_EQ(Sync().status, 200);  // GET is not affected
  EXPECT_EQ(Agent("POST", "/api/v1/agent/hello", token_,
                  {{"agent_version", "x"}, {"dcs_variants", Json::array()}})
                .status,
            500);
  EXPECT_EQ(Agent("POST", "/api/v1/agent/hello", token_,
                  {{"agent_version", "x"}, {"dcs_variants", Json::array()}})
                .status,
            500);  // until removed
  Json rules = Admin("GET", "/admin/faults");
  ASSERT_EQ(rules.size(), 1u);
  // Two requests were hit, and the count is still -1 because negative counts are not decremented.
  EXPECT_EQ(rules[0]["remaining"], -1);
  Admin("POST", "/admin/accounts", {{"name", "still works"}});
  Admin("DELETE", "/admin/faults/" + std::to_string(rules[0]["id"].get<int>()));
  EXPECT_EQ(Agent("POST", "/api/v1/agent/hello", token_,
                  {{"agent_version", "x"}, {"dcs_variants", Json::array()}})
                .status,
            200);
  // Goes through the raw helper because the refusal itself is what the test looks at.
  EXPECT_EQ(AdminRaw("POST", "/admin/faults", {{"kind", "explode"}}).status, 422);
  EXPECT_EQ(AdminRaw("POST", "/admin/faults", {{"kind", "status"}, {"count", 0}}).status, 422);
}

TEST_F(FaultsTest, TruncateCutsTheBodyAndDropsTheConnection) {
  Admin("POST", "/admin/faults",
        {{"kind", "truncate"}, {"path_prefix", "/api/v1/agent/blobs/"}, {"bytes", 1000}});
  auto cut = Agent("GET", blob_path_, token_);
  EXPECT_EQ(cut.status, 200);
  // The header still announces all 200,000 bytes while 1000 arrive. That mismatch is how a client
  // can notice the cut.
  EXPECT_EQ(cut.Header("content-length"), std::to_string(content_.size()));
  EXPECT_FALSE(cut.complete);
  // Compared inside EXPECT_TRUE so that a failure does not print the long bodies.
  EXPECT_TRUE(cut.body == content_.substr(0, 1000));

  // Without a byte count, half the body is sent; ranges are cut the same way.
  Admin("POST", "/admin/faults", {{"kind", "truncate"}, {"path_prefix", "/api/v1/agent/blobs/"}});
  // The range leaves 100,000 bytes, and half of those is 50,000, counted from the start of the
  // range and not of the file.
  auto half = Agent("GET", blob_path_, token_, nullptr, {{"Range", "bytes=100000-"}});
  EXPECT_EQ(half.status, 206);
  EXPECT_FALSE(half.complete);
  EXPECT_TRUE(half.body == content_.substr(100000, 50000));

  // Both rules had a count of 1 and are used up, so the blob arrives whole again.
  auto whole = Agent("GET", blob_path_, token_);
  EXPECT_TRUE(whole.complete);
  EXPECT_TRUE(whole.body == content_);
}

TEST_F(FaultsTest, CorruptServesWrongContentOfTheRightLength) {
  Admin("POST", "/admin/faults", {{"kind", "corrupt"}, {"path_prefix", "/api/v1/agent/blobs/"}});
  auto bad = Agent("GET", blob_path_, token_);
  EXPECT_EQ(bad.status, 200);
  EXPECT_TRUE(bad.complete);
  EXPECT_EQ(bad.body.size(), content_.size());
  EXPECT_NE(Sha256Hex(bad.body), Sha256Hex(content_));
  // Only the first byte may differ, so length and status give no hint and just the hash reveals
  // the damage.
  EXPECT_TRUE(bad.body.substr(1) == content_.substr(1));
  // The next fetch is right again: the fault changes the answer, not the stored blob.
  EXPECT_TRUE(Agent("GET", blob_path_, token_).body == content_);
}

TEST_F(FaultsTest, OversizeAnswersAValidJsonBodyOfTheGivenSize) {
  Admin("POST", "/admin/faults", {{"kind", "oversize"}, {"path_prefix", "/api/v1/agent/sync"}});
  auto big = Sync();
  EXPECT_EQ(big.status, 200);
  // The default is 8 MiB plus one byte, 8388609, just over the limit an agent accepts.
  EXPECT_EQ(big.body.size(), 8u * 1024 * 1024 + 1);
  EXPECT_TRUE(big.JsonBody().is_object());

  // Exactly 8 MiB, the largest size still within the limit, here with a status other than the
  // default 200.
  Admin("POST", "/admin/faults", {{"kind", "oversize"}, {"status", 500}, {"bytes", 8388608}});
  auto exact = Sync();
  EXPECT_EQ(exact.status, 500);
  EXPECT_EQ(exact.body.size(), 8388608u);
}

TEST_F(FaultsTest, DelayHoldsTheAnswerBack) {
  Admin("POST", "/admin/faults", {{"kind", "delay"}, {"delay_ms", 300}});
  auto start = std::chrono::steady_clock::now();
  auto r = Sync();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  // Only a lower bound is checked, since a busy machine may add any amount of time on top.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST_F(FaultsTest, ThrottleSendsAndReadsBodiesSlowlyButWhole) {
  using std::chrono::milliseconds;
  Admin("POST", "/admin/faults",
        {{"kind", "throttle"}, {"bytes_per_second", 400'000}, {"path_prefix", blob_path_}});
  // Read before the fetch, because the rule has a count of 1 and leaves the list once it is used.
  EXPECT_EQ(Admin("GET", "/admin/faults")[0]["bytes_per_second"], 400'000);
  auto start = std::chrono::steady_clock::now();
  auto slow = Agent("GET", blob_path_, token_);
  // At 400,000 bytes per second they need about 500 ms; the bound of 450 leaves some room for how
  // the pacing rounds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(450));  // 200,000 bytes
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(slow.complete);
  EXPECT_TRUE(slow.body == content_);

  // A request body is read at the rate too, and still handled as usual.
  Admin("POST", "/admin/faults",
        {{"kind", "throttle"}, {"bytes_per_second", 200'000},
         {"path_prefix", "/api/v1/agent/hello"}});
  // Makes the request body large enough to measure: a little over 100,000 bytes at 200,000 per
  // second is again about 500 ms.
  const std::string version(100'000, 'v');
  start = std::chrono::steady_clock::now();
  auto hello = Agent("POST", "/api/v1/agent/hello", token_,
                     {{"agent_version", version}, {"dcs_variants", Json::array()}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(450));
  EXPECT_EQ(hello.status, 200) << hello.body;
  // The long version string must come back unshortened, which shows that slow reading loses
  // nothing.
  EXPECT_EQ(Admin("GET", "/admin/reports")["devices"][0]["agent_version"], version);

  EXPECT_EQ(AdminRaw("POST", "/admin/faults", {{"kind", "throttle"}, {"bytes_per_second", 0}})
                .status,
            422);
}

TEST_F(FaultsTest, RequestLogShowsWhatTheClientSent) {
  // Empties the log, so that the count of 3 below covers just the calls made here.
  Admin("DELETE", "/admin/requests");
  Agent("GET", "/api/v1/agent/sync", token_, nullptr, {{"If-None-Match", "\"abc\""}});
  Agent("GET", blob_path_, token_, nullptr, {{"Range", "bytes=5-"}});
  // An empty token stands for a client that is not linked, and the malformed hash brings the 422
  // checked below. Refused requests are logged too.
  Agent("POST", "/api/v1/agent/link/start", "", {{"device_name", "x"}, {"token_hash", "bad"}});
  Json log = Admin("GET", "/admin/requests");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/api/v1/agent/sync");
  EXPECT_EQ(log[0]["headers"]["If-None-Match"], "\"abc\"");
  // The log tells whether the header was present as a plain true or false; the device behind it
  // appears as an id.
  EXPECT_EQ(log[0]["authorization"], true);
  EXPECT_GT(log[0]["device_id"].get<int>(), 0);
  EXPECT_EQ(log[1]["status"], 206);
  EXPECT_EQ(log[1]["headers"]["Range"], "bytes=5-");
  EXPECT_EQ(log[2]["authorization"], false);
  EXPECT_EQ(log[2]["status"], 422);
  EXPECT_EQ(log[2]["headers"]["Content-Type"], "application/json");
  // The filter works by path prefix, so one of the three entries remains.
  EXPECT_EQ(Admin("GET", "/admin/requests?path_prefix=/api/v1/agent/blobs").size(), 1u);
}

}  // namespace
}  // namespace crv::devservice
