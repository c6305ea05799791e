// The demo seed, checked the way an agent would use it: link on the link page, sync, fetch
// every file of every version and verify it.
#include "demo_seed.h"

#include <gtest/gtest.h>

#include "encoding.h"
#include "manifest_hash.h"
#include "sha256.h"
#include "test_support.h"

namespace crv::devservice {
namespace {

// A service that seeds the demo into the empty folder `data`.
ServiceOptions DemoOptions(const testing::TempDir& data) {
  // The folder belongs to the caller, so a test that keeps these options can start a second
  // service on the same data.
  ServiceOptions options;
  options.data_dir = data.path();
  options.demo = true;
  return options;
}

TEST(DemoSeed, GeneratedContentIsDeterministic) {
  EXPECT_EQ(DemoFileContent("a", 1000), DemoFileContent("a", 1000));
  EXPECT_NE(DemoFileContent("a", 1000), DemoFileContent("b", 1000));
  EXPECT_EQ(DemoFileContent("a", 10).substr(0, 4), "DDS ");
  // Content of a smaller size must be a prefix of the content of a larger one: the first 4096 of
  // 8192 bytes hash the same as a direct request for 4096. The size may cut the byte stream but
  // must not influence it.
  EXPECT_EQ(Sha256Hex(DemoFileContent("fixed", 4096)),
            Sha256Hex(DemoFileContent("fixed", 8192).substr(0, 4096)));
}

// Runs the whole agent path in order: link, sync, list files, fetch blobs, then restart the
// service. The token made here is used to the end, so the restart also shows that the device link
// is kept.
TEST(DemoSeed, LinkedAgentSeesAndCanFetchEveryLivery) {
  testing::TempDir data;
  // Kept in a variable because the second start below must use the very same folder.
  const ServiceOptions options = DemoOptions(data);
  auto started = Service::Start(options);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& service = *started;
  ASSERT_TRUE(service->demo_seed().has_value());
  const DemoSeed seed = *service->demo_seed();
  const std::uint16_t port = service->port();

  // Link as an agent does, approving the code on the link page as the demo user.
  const std::string token = RandomToken();
  // Only the SHA-256 of the token is sent when linking starts. The token itself stays with the
  // client and first travels in the Authorization header of the sync.
  auto start = testing::Fetch(port, "POST", "/api/v1/agent/link/start",
                              Json{{"device_name", "DEMO-PC"}, {"token_hash", Sha256Hex(token)}}.dump(),
                              {{"Content-Type", "application/json"}});
  const std::string code = start.JsonBody()["code"];
  // The link page takes a form body, not JSON. The account id comes from the seed, which ties the
  // device to the demo user.
  auto page = testing::Fetch(port, "POST", "/link",
                             "code=" + code + "&account=" + std::to_string(seed.user_account_id),
                             {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(page.status, 200) << page.body;
  // The poll must report "linked" before the token is used, since the sync below depends on the
  // approval.
  ASSERT_EQ(testing::Fetch(port, "GET", "/api/v1/agent/link/poll?code=" + code)
                .JsonBody()["status"],
            "linked");

  const testing::Headers auth = {{"Authorization", "Bearer " + token}};
  Json sync = testing::Fetch(port, "GET", "/api/v1/agent/sync", "", auth).JsonBody();
  ASSERT_EQ(sync["pools"].size(), 1u);
  // A reference into `sync`, which therefore has to stay unchanged until the comparison after the
  // restart.
  const Json& pool = sync["pools"][0];
  EXPECT_EQ(pool["pool_id"], seed.pool_id);
  EXPECT_EQ(pool["role"], "member");
  ASSERT_EQ(pool["liveries"].size(), seed.liveries.size());
  ASSERT_GE(seed.liveries.size(), 3u);
  // At least one seeded livery has to be at version 2, so that an agent also meets one that was
  // published more than once.
  bool saw_second_version = false;
  for (const auto& livery : pool["liveries"]) {
    EXPECT_EQ(livery["owned_by_me"], false);
    EXPECT_EQ(livery["owner_name"], "wingman");
    if (livery["version_no"] == 2) saw_second_version = true;
    Json files = testing::Fetch(port, "GET",
                                "/api/v1/agent/versions/" +
                                    std::to_string(livery["version_id"].get<int>()) + "/files",
                                "", auth)
                     .JsonBody()["files"];
    EXPECT_GE(files.size(), 4u);
    // Rebuilt from the bytes that were really downloaded, not from the hashes and sizes in the
    // listing. The manifest check below then covers the delivered content.
    std::vector<VersionFile> fetched;
    std::int64_t total = 0;
    for (const auto& f : files) {
      auto blob = testing::Fetch(port, "GET", "/api/v1/agent/blobs/" + f["hash"].get<std::string>(),
                                 "", auth);
      ASSERT_EQ(blob.status, 200);
      EXPECT_EQ(Sha256Hex(blob.body), f["hash"]);
      EXPECT_EQ(static_cast<std::int64_t>(blob.body.size()), f["size"].get<std::int64_t>());
      fetched.push_back({f["path"], Sha256Hex(blob.body),
                         static_cast<std::int64_t>(blob.body.size())});
      total += static_cast<std::int64_t>(blob.body.size());
    }
    // Ties the three answers together: the hash and total that sync announces must follow from the
    // listed paths and the fetched blobs.
    EXPECT_EQ(livery["manifest_hash"], ManifestHash(fetched));
    EXPECT_EQ(livery["total_bytes"], total);
    EXPECT_GT(total, 3'000'000);
  }
  EXPECT_TRUE(saw_second_version);

  // A second start on the same folder keeps the records instead of seeding again.
  service.reset();
  // The first service is gone by now, so the two never use the folder at the same time.
  auto again = Service::Start(options);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE((*again)->demo_seed().has_value());
  // The port is asked of the new service, as the earlier one belonged to the first start. The
  // authorization header is the old one.
  Json resync =
      testing::Fetch((*again)->port(), "GET", "/api/v1/agent/sync", "", auth).JsonBody();
  // Compares the whole answer, so ids, versions and hashes must all survive the restart.
  EXPECT_EQ(resync, sync);
}

// The reverse direction of the test above: the demo user publishes through the upload calls and
// the seeded sharer looks at the result.
TEST(DemoSeed, SecondMemberSeesWhatTheUserShares) {
  testing::TempDir data;
  const ServiceOptions options = DemoOptions(data);
  auto started = Service::Start(options);
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::uint16_t port = (*started)->port();
  const DemoSeed seed = *(*started)->demo_seed();
  const testing::Headers json = {{"Content-Type", "application/json"}};
  const std::string token = RandomToken();
  // Registers a device for the user directly with a token, without the code and link page of the
  // other test.
  ASSERT_EQ(testing::Fetch(port, "POST", "/admin/devices",
                           Json{{"user_name", "pilot"}, {"token", token}}.dump(), json)
                .status,
            200);

  // The user's agent publishes a livery of one file.
  const std::string content = "name = \"Pilot Special\"\n";
  const std::string hash = Sha256Hex(content);
  testing::Headers auth = {{"Authorization", "Bearer " + token}};
  testing::Headers auth_json = auth;
  auth_json.emplace_back("Content-Type", "application/json");
  // Opening the session announces path, hash and size of each file before content is sent. The
  // extra pair of braces makes "files" an array holding one object.
  Json opened = testing::Fetch(port, "POST", "/api/v1/agent/uploads",
                               Json{{"pool_id", seed.pool_id},
                                    {"aircraft_folder", "F-16C_50"},
                                    {"livery_name", "Pilot Special"},
                                    {"files", {{{"path", "description.lua"},
                                                {"hash", hash},
                                                {"size", content.size()}}}}}
                                   .dump(),
                               auth_json)
                    .JsonBody();
  const std::string session = opened["session_id"];
  const std::string blob = "/api/v1/agent/uploads/" + session + "/blobs/" + hash;
  // Copied from `auth` and not from `auth_json`, because a chunk is raw bytes and needs its own
  // content type.
  testing::Headers chunk = auth;
  chunk.emplace_back("Content-Type", "application/octet-stream");
  chunk.emplace_back("X-Chunk-Total", "1");
  // The steps build on each other: chunk 0 of 1, then completing the blob with the same chunk
  // count, then committing the session.
  ASSERT_EQ(testing::Fetch(port, "PUT", blob + "/chunks/0", content, chunk).status, 200);
  ASSERT_EQ(testing::Fetch(port, "POST", blob + "/complete", Json{{"chunk_count", 1}}.dump(),
                           auth_json)
                .status,
            200);
  ASSERT_EQ(testing::Fetch(port, "POST", "/api/v1/agent/uploads/" + session + "/commit", "", auth)
                .status,
            200);

  // The other member's view lists it, owned by the user.
  auto view = testing::Fetch(port, "GET", "/admin/view?user_name=wingman");
  ASSERT_EQ(view.status, 200) << view.body;
  // Held in a named variable because `pool` refers into it; a reference into a temporary answer
  // would dangle.
  const Json answer = view.JsonBody();
  const Json& pool = answer["pools"][0];
  EXPECT_EQ(pool["pool_id"], seed.pool_id);
  // Pool role and livery ownership are separate: this member owns the pool, yet the livery checked
  // below is not theirs.
  EXPECT_EQ(pool["role"], "owner");
  // Stays null unless the loop finds the livery by name. The search is needed because the pool
  // also lists the seeded ones.
  Json shared;
  for (const auto& l : pool["liveries"]) {
    if (l["livery_name"] == "Pilot Special") shared = l;
  }
  ASSERT_FALSE(shared.is_null()) << pool.dump();
  EXPECT_EQ(shared["owner_name"], "pilot");
  EXPECT_EQ(shared["owned_by_me"], false);
  EXPECT_EQ(shared["status"], "active");
  EXPECT_EQ(shared["version_no"], 1);
  EXPECT_EQ(testing::Fetch(port, "GET", "/admin/view?user_name=nobody").status, 404);
}

}  // namespace
}  // namespace crv::devservice
