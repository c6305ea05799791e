// Hello, sync with entity tags, version file lists and the two reports, against a service
// set up through the admin interface.
#include <gtest/gtest.h>

#include "manifest_hash.h"
#include "sha256.h"
#include "test_support.h"

namespace crv::devservice {
namespace {

// Sets up two pools so that membership can be tested from both sides: pilot_ and wingman_ share
// pool_, while outsider_ belongs to other_pool_ alone. token_ is a device of pilot_, so Sync()
// shows the service as a plain member sees it. Both liveries are in pool_, hornet_ published by
// the wingman and viper_ by the pilot, which gives the tests one foreign livery and one of their
// own.
class SyncTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    pilot_ = CreateAccount("pilot");
    wingman_ = CreateAccount("wingman");
    outsider_ = CreateAccount("outsider");
    pool_ = CreatePool("Squadron");
    other_pool_ = CreatePool("Other");
    // The wingman joins before the pilot, and SyncListsPoolsMembersAndLiveries expects members[0]
    // to be the wingman. Swapping these two calls puts that check at risk.
    AddMember(pool_, wingman_, "owner");
    AddMember(pool_, pilot_, "member");
    AddMember(other_pool_, outsider_, "owner");
    token_ = NewDevice(pilot_);
    // The tests read this livery at index 0 of the pool's list and viper_ at index 1, which
    // matches the publishing order and not the alphabetical one ("F-16C_50" sorts before
    // "FA-18C_hornet").
    hornet_ = Publish(pool_, wingman_, "FA-18C_hornet", "Grey",
                      {{"description.lua", "name = 'Grey'"}, {"tex/a.dds", "AAAA"}});
    viper_ = Publish(pool_, pilot_, "F-16C_50", "Mine", {{"description.lua", "x"}});
  }

  // An empty etag means that no If-None-Match header is sent at all, so the call is a plain
  // unconditional read.
  testing::HttpResult Sync(const std::string& etag = "") {
    testing::Headers headers;
    if (!etag.empty()) headers.emplace_back("If-None-Match", etag);
    return Agent("GET", "/api/v1/agent/sync", token_, nullptr, headers);
  }

  std::int64_t pilot_ = 0, wingman_ = 0, outsider_ = 0, pool_ = 0, other_pool_ = 0;
  std::string token_;
  Json hornet_, viper_;
};

TEST_F(SyncTest, UnknownOrMissingTokensAre401) {
  // In order: no header, an unknown token, an empty token, a valid token under the wrong scheme,
  // and a valid token with no scheme. The last two show that knowing the token is not enough if
  // the header has the wrong form.
  const std::vector<testing::Headers> cases = {
      {},
      {{"Authorization", "Bearer not-a-token"}},
      {{"Authorization", "Bearer "}},
      {{"Authorization", "Basic " + token_}},
      {{"Authorization", token_}},
  };
  for (const auto& headers : cases) {
    // Fetch takes the headers as given, so each case controls its Authorization header completely.
    // The detail text is the same for each case and does not tell the client which part was wrong.
    auto r = testing::Fetch(port(), "GET", "/api/v1/agent/sync", "", headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.JsonBody()["detail"], "invalid or missing device token");
  }
  // Route checks come first: an unknown path is 404 and a wrong method 405, token or not.
  EXPECT_EQ(Agent("GET", "/api/v1/agent/nothing", "").status, 404);
  auto wrong = Agent("DELETE", "/api/v1/agent/sync", "");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.JsonBody()["detail"], "Method Not Allowed");
  // A removed device is no longer let in.
  Json device = Admin("POST", "/admin/devices", {{"account_id", pilot_}});
  std::string token = device["token"];
  // The token has to work once before the removal. Otherwise the 401 below could come from a token
  // that was never valid.
  EXPECT_EQ(Agent("GET", "/api/v1/agent/sync", token).status, 200);
  Admin("DELETE", "/admin/devices/" + std::to_string(device["device_id"].get<int>()));
  EXPECT_EQ(Agent("GET", "/api/v1/agent/sync", token).status, 401);
}

TEST_F(SyncTest, HelloRecordsTheAgentAndAnswersTheAccount) {
  auto r = Agent("POST", "/api/v1/agent/hello", token_,
                 {{"agent_version", "0.1.11"}, {"dcs_variants", Json::array()}},
                 {{"User-Agent", "crv-agent/0.1.11"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json hello = r.JsonBody();
  EXPECT_EQ(hello["ok"], true);
  EXPECT_EQ(hello["user_name"], "pilot");
  EXPECT_GT(hello["device_id"].get<int>(), 0);
  EXPECT_EQ(hello["latest_agent"], "0.1.11");

  Json reports = Admin("GET", "/admin/reports");
  // SetUp made the one device that exists here. ASSERT stops the test before the lines below index
  // an empty array.
  ASSERT_EQ(reports["devices"].size(), 1u);
  EXPECT_EQ(reports["devices"][0]["agent_version"], "0.1.11");
  EXPECT_EQ(reports["devices"][0]["dcs_variants"], Json::array());

  // Both fields are required: the bodies leave out dcs_variants, set it to null, fill it with
  // numbers, and leave out agent_version. An empty array is accepted above, so an empty list and a
  // missing one are different things.
  const std::vector<Json> bad = {
      {{"agent_version", "0.1.11"}},
      {{"agent_version", "0.1.11"}, {"dcs_variants", nullptr}},
      {{"agent_version", "0.1.11"}, {"dcs_variants", {1, 2}}},
      {{"dcs_variants", Json::array()}},
  };
  for (const auto& body : bad) {
    EXPECT_EQ(Agent("POST", "/api/v1/agent/hello", token_, body).status, 422) << body.dump();
  }
}

TEST_F(SyncTest, SyncListsPoolsMembersAndLiveries) {
  auto r = Sync();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.Header("etag").empty());
  Json sync = r.JsonBody();
  EXPECT_EQ(sync["latest_agent"], "0.1.11");
  ASSERT_EQ(sync["pools"].size(), 1u);  // not the pool the account is not in
  const Json& pool = sync["pools"][0];
  EXPECT_EQ(pool["pool_id"], pool_);
  EXPECT_EQ(pool["pool_name"], "Squadron");
  EXPECT_EQ(pool["role"], "member");
  EXPECT_GT(pool["member_id"].get<int>(), 0);
  ASSERT_EQ(pool["members"].size(), 2u);
  EXPECT_EQ(pool["members"][0]["user_name"], "wingman");
  EXPECT_EQ(pool["members"][0]["role"], "owner");
  EXPECT_EQ(pool["exclusions"], Json::array());

  ASSERT_EQ(pool["liveries"].size(), 2u);
  const Json& grey = pool["liveries"][0];
  // hornet_ holds the answer to the publish call, so the ids in the sync answer are checked
  // against those the admin interface handed out.
  EXPECT_EQ(grey["id"], hornet_["livery_id"]);
  EXPECT_EQ(grey["aircraft_folder"], "FA-18C_hornet");
  EXPECT_EQ(grey["livery_name"], "Grey");
  EXPECT_EQ(grey["status"], "active");
  EXPECT_EQ(grey["owned_by_me"], false);
  EXPECT_EQ(grey["version_id"], hornet_["version_id"]);
  EXPECT_EQ(grey["version_no"], 1);
  // "name = 'Grey'" is 13 bytes and "AAAA" is 4, so the version totals 17 bytes in 2 files.
  EXPECT_EQ(grey["total_bytes"], 13 + 4);
  EXPECT_EQ(grey["file_count"], 2);
  // The device has not reported on this livery yet: the state is then an empty string and the
  // installed version is null, not a missing key.
  EXPECT_EQ(grey["my_state"], "");
  EXPECT_TRUE(grey["my_installed_version_id"].is_null());
  // The manifest hash is the hash over the version's files, computed independently here.
  std::vector<VersionFile> files = {{"description.lua", Sha256Hex("name = 'Grey'"), 13},
                                    {"tex/a.dds", Sha256Hex("AAAA"), 4}};
  EXPECT_EQ(grey["manifest_hash"], ManifestHash(files));
  // viper_ was published by the pilot, whose token makes this request, while Grey above belongs to
  // the wingman.
  EXPECT_EQ(pool["liveries"][1]["owned_by_me"], true);
}

TEST_F(SyncTest, EntityTagChangesExactlyWhenTheAccountsViewChanges) {
  auto first = Sync();
  const std::string etag = first.Header("etag");
  // The tag starts with a quote and not with W/, so it is a strong tag. The header values below
  // rely on the quotes being part of the string.
  ASSERT_EQ(etag.front(), '"');

  // A match gives 304 without a body but with the tag repeated, so the client can go on using its
  // stored copy.
  auto same = Sync(etag);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.Header("etag"), etag);
  EXPECT_TRUE(same.body.empty());
  // The header may hold a list, and one matching member is enough. The next two lines cover the
  // weak form, where the W/ prefix does not prevent a match, and the wildcard, which matches
  // whatever the current tag is.
  EXPECT_EQ(Sync("\"other\", " + etag).status, 304);
  EXPECT_EQ(Sync("W/" + etag).status, 304);
  EXPECT_EQ(Sync("*").status, 304);
  EXPECT_EQ(Sync("\"stale\"").status, 200);

  // Changes elsewhere leave this account's tag alone.
  Publish(other_pool_, outsider_, "A-10CII", "Hog", {{"description.lua", "hog"}});
  // A new device in another account is a change to the service's data too, yet this account's
  // answer contains nothing of it.
  Admin("POST", "/admin/devices", {{"account_id", outsider_}});
  EXPECT_EQ(Sync(etag).status, 304);

  // Each kind of change the account sees gives a new tag.
  std::string tag = etag;
  // Asks with the tag from the step before, expects a full answer with a different tag, and keeps
  // that one for the next step. Each change is thus measured against the state just before it, so
  // exactly one change belongs between two calls.
  auto expect_changed = [&](const char* what) {
    auto r = Sync(tag);
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_NE(r.Header("etag"), tag) << what;
    tag = r.Header("etag");
  };
  // Same pool, aircraft and name as in SetUp, so this adds a version to Grey and the pool still
  // has two liveries.
  Publish(pool_, wingman_, "FA-18C_hornet", "Grey", {{"description.lua", "v2"}});
  expect_changed("new version");
  Admin("POST", "/admin/liveries/" + std::to_string(hornet_["livery_id"].get<int>()) + "/status",
        {{"status", "withdrawn"}});
  expect_changed("status");
  // No device_id is given, so the exclusion applies to the account and shows up for token_.
  // ExclusionsCanTargetOneDevice covers the narrower kind.
  Admin("POST", "/admin/exclusions",
        {{"pool_id", pool_}, {"account_id", pilot_}, {"aircraft_folder", "F-16C_50"}});
  expect_changed("exclusion");
  AddMember(pool_, CreateAccount("newcomer"));
  expect_changed("member");
  // The sync answer carries latest_agent, so this setting changes the view although nothing in the
  // pool changed.
  Admin("POST", "/admin/settings", {{"latest_agent", "0.2.0"}});
  expect_changed("latest agent");
  // The outer brace pair after "items" makes an array and the inner one its single object; with
  // one level fewer, items would be an object.
  auto report = Agent("POST", "/api/v1/agent/state", token_,
                      {{"pool_id", pool_},
                       {"items",
                        {{{"livery_id", viper_["livery_id"]},
                          {"installed_version_id", viper_["version_id"]},
                          {"state", "installed"}}}}});
  ASSERT_EQ(report.status, 200) << report.body;
  expect_changed("own state report");
  Json pools = Sync().JsonBody()["pools"];
  // viper_ is still at index 1, so the withdrawn Grey keeps its place in the list instead of
  // dropping out.
  EXPECT_EQ(pools[0]["liveries"][1]["my_state"], "installed");
  EXPECT_EQ(pools[0]["liveries"][1]["my_installed_version_id"], viper_["version_id"]);
  EXPECT_EQ(pools[0]["exclusions"][0]["aircraft_folder"], "F-16C_50");
  EXPECT_TRUE(pools[0]["exclusions"][0]["livery_id"].is_null());
  // Reading the list does not alter the tag: the one stored after the last change still matches
  // after another sync.
  EXPECT_EQ(Sync(tag).status, 304);
}

TEST_F(SyncTest, ExclusionsCanTargetOneDevice) {
  // A second device of the same account. Both tokens belong to the pilot, so a difference between
  // their answers can come only from the device.
  Json other = Admin("POST", "/admin/devices", {{"account_id", pilot_}});
  Json excl = Admin("POST", "/admin/exclusions",
                    {{"pool_id", pool_},
                     {"account_id", pilot_},
                     {"device_id", other["device_id"]},
                     {"livery_id", hornet_["livery_id"]}});
  // The first device must not see an exclusion meant for the other one.
  EXPECT_EQ(Sync().JsonBody()["pools"][0]["exclusions"], Json::array());
  Json seen = Agent("GET", "/api/v1/agent/sync", other["token"]).JsonBody();
  ASSERT_EQ(seen["pools"][0]["exclusions"].size(), 1u);
  EXPECT_EQ(seen["pools"][0]["exclusions"][0]["livery_id"], hornet_["livery_id"]);
  EXPECT_TRUE(seen["pools"][0]["exclusions"][0]["aircraft_folder"].is_null());
  Admin("DELETE", "/admin/exclusions/" + std::to_string(excl["exclusion_id"].get<int>()));
  // After the deletion the list is an empty array again, as it is for a device that never had an
  // exclusion.
  seen = Agent("GET", "/api/v1/agent/sync", other["token"]).JsonBody();
  EXPECT_EQ(seen["pools"][0]["exclusions"], Json::array());
}

TEST_F(SyncTest, VersionFilesAreListedInPathOrderForMembersOnly) {
  const std::string path = "/api/v1/agent/versions/" +
                           std::to_string(hornet_["version_id"].get<int>()) + "/files";
  auto r = Agent("GET", path, token_);
  ASSERT_EQ(r.status, 200);
  Json files = r.JsonBody()["files"];
  ASSERT_EQ(files.size(), 2u);
  // Compares the whole object, so an additional field in the answer would fail here as well as a
  // wrong value.
  EXPECT_EQ(files[0], (Json{{"path", "description.lua"},
                            {"hash", Sha256Hex("name = 'Grey'")},
                            {"size", 13}}));
  EXPECT_EQ(files[1]["path"], "tex/a.dds");

  // A member of another pool gets the same 404 as for an id that does not exist or is not a
  // number, so the answer does not reveal that the version exists.
  EXPECT_EQ(Agent("GET", path, NewDevice(outsider_)).status, 404);
  EXPECT_EQ(Agent("GET", "/api/v1/agent/versions/999999/files", token_).status, 404);
  EXPECT_EQ(Agent("GET", "/api/v1/agent/versions/abc/files", token_).status, 404);
}

TEST_F(SyncTest, StateReportsAreValidatedAndRecorded) {
  const Json livery = hornet_["livery_id"];
  const Json version = hornet_["version_id"];
  struct Case {
    Json body;
    int status;
  };
  // The first three bodies are accepted: no items, a pending item without a version, and an
  // installed one. The 422 cases are an unknown state, an unknown livery, a version of a different
  // livery, null items and a pool id sent as a string. A pool the account is not in gives 403, and
  // one that does not exist gives 404.
  const std::vector<Case> cases = {
      {{{"pool_id", pool_}, {"items", Json::array()}}, 200},
      {{{"pool_id", pool_},
        {"items", {{{"livery_id", livery}, {"installed_version_id", nullptr}, {"state", "pending"}}}}},
       200},
      {{{"pool_id", pool_},
        {"items", {{{"livery_id", livery}, {"installed_version_id", version}, {"state", "installed"}}}}},
       200},
      {{{"pool_id", pool_},
        {"items", {{{"livery_id", livery}, {"installed_version_id", nullptr}, {"state", "done"}}}}},
       422},
      {{{"pool_id", pool_},
        {"items", {{{"livery_id", 424242}, {"installed_version_id", nullptr}, {"state", "pending"}}}}},
       422},
      {{{"pool_id", pool_},
        {"items", {{{"livery_id", livery}, {"installed_version_id", viper_["version_id"]},
                    {"state", "installed"}}}}},
       422},
      {{{"pool_id", pool_}, {"items", nullptr}}, 422},
      {{{"pool_id", "1"}, {"items", Json::array()}}, 422},
      {{{"pool_id", other_pool_}, {"items", Json::array()}}, 403},
      {{{"pool_id", 987654}, {"items", Json::array()}}, 404},
  };
  // The cases run in order against one service, and the checks after the loop depend on that
  // order: the "installed" report must be the last accepted one.
  for (const auto& c : cases) {
    auto r = Agent("POST", "/api/v1/agent/state", token_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " -> " << r.body;
    if (r.status >= 400) {
      EXPECT_TRUE(r.JsonBody()["detail"].is_string());
    }
  }
  Json reports = Admin("GET", "/admin/reports");
  // Three of the cases are accepted. The rejected ones leave no trace in the history.
  EXPECT_EQ(reports["state_history"].size(), 3u);
  ASSERT_EQ(reports["states"].size(), 1u);  // the latest per device and pool
  EXPECT_EQ(reports["states"][0]["items"][0]["state"], "installed");
  EXPECT_EQ(reports["states"][0]["items"][0]["installed_version_id"], version);
}

TEST_F(SyncTest, DownloadReportsAreValidatedAndRecorded) {
  const Json livery = hornet_["livery_id"];
  const Json version = hornet_["version_id"];
  // 17 is the full size of the version, 13 + 4 bytes.
  EXPECT_EQ(Agent("POST", "/api/v1/agent/downloads", token_,
                  {{"livery_id", livery}, {"version_id", version}, {"bytes", 17}})
                .status,
            200);
  // Both ids exist, but the version belongs to the other livery, so the pair is refused.
  EXPECT_EQ(Agent("POST", "/api/v1/agent/downloads", token_,
                  {{"livery_id", livery}, {"version_id", viper_["version_id"]}, {"bytes", 1}})
                .status,
            422);
  EXPECT_EQ(Agent("POST", "/api/v1/agent/downloads", token_,
                  {{"livery_id", livery}, {"version_id", version}, {"bytes", -1}})
                .status,
            422);
  // The body is valid, so the 404 comes from who is asking: the outsider is not in the livery's
  // pool.
  EXPECT_EQ(Agent("POST", "/api/v1/agent/downloads", NewDevice(outsider_),
                  {{"livery_id", livery}, {"version_id", version}, {"bytes", 1}})
                .status,
            404);
  Json downloads = Admin("GET", "/admin/reports")["downloads"];
  // Of the four reports just the first was recorded; the bytes value of 17 identifies it.
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["bytes"], 17);
  EXPECT_EQ(downloads[0]["livery_id"], livery);
}

}  // namespace
}  // namespace crv::devservice
