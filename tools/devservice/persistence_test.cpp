// A service restarted on the same data folder comes back as it was: records, device tokens,
// blobs and half-finished upload sessions.
#include <gtest/gtest.h>

#include "sha256.h"
#include "test_support.h"

namespace crv::devservice {
namespace {

TEST(Persistence, RestartKeepsRecordsBlobsAndUploadSessions) {
  testing::TempDir data;
  auto start = [&] {
    ServiceOptions options;
    options.data_dir = data.path();
    auto service = Service::Start(options);
    EXPECT_TRUE(service.has_value()) << service.error();
    return std::move(*service);
  };
  auto json = [](const testing::HttpResult& r) { return r.JsonBody(); };
  const std::string content = "0123456789";
  const std::string hash = Sha256Hex(content);
  std::string token, session, etag, sync_body;

  {
    auto service = start();
    auto admin = [&](const std::string& path, const Json& body) {
      return json(testing::Fetch(service->port(), "POST", path, body.dump(),
                                 {{"Content-Type", "application/json"}}));
    };
    std::int64_t account = admin("/admin/accounts", {{"name", "pilot"}})["id"];
    std::int64_t pool = admin("/admin/pools", {{"name", "Squadron"}})["id"];
    admin("/admin/pools/" + std::to_string(pool) + "/members", {{"account_id", account}});
    admin("/admin/liveries/publish", {{"pool_id", pool},
                                      {"account_id", account},
                                      {"aircraft_folder", "A"},
                                      {"livery_name", "B"},
                                      {"files", {{{"path", "description.lua"}, {"text", "old"}}}}});
    token = admin("/admin/devices", {{"account_id", account}})["token"];
    const testing::Headers auth = {{"Authorization", "Bearer " + token},
                                   {"Content-Type", "application/json"}};
    Json open = json(testing::Fetch(
        service->port(), "POST", "/api/v1/agent/uploads",
        Json{{"pool_id", pool},
             {"aircraft_folder", "C"},
             {"livery_name", "D"},
             {"files", {{{"path", "description.lua"}, {"hash", hash}, {"size", 10}}}}}
            .dump(),
        auth));
    session = open["session_id"];
    auto put = testing::Fetch(service->port(), "PUT",
                              "/api/v1/agent/uploads/" + session + "/blobs/" + hash + "/chunks/0",
                              content.substr(0, 5),
                              {{"Authorization", "Bearer " + token},
                               {"Content-Type", "application/octet-stream"},
                               {"X-Chunk-Total", "2"}});
    ASSERT_EQ(put.status, 200);
    auto sync = testing::Fetch(service->port(), "GET", "/api/v1/agent/sync", "", auth);
    etag = sync.Header("etag");
    sync_body = sync.body;
  }

  auto service = start();
  const testing::Headers auth = {{"Authorization", "Bearer " + token},
                                 {"Content-Type", "application/json"}};
  auto same = testing::Fetch(service->port(), "GET", "/api/v1/agent/sync", "",
                             {{"Authorization", "Bearer " + token}, {"If-None-Match", etag}});
  EXPECT_EQ(same.status, 304);
  auto full = testing::Fetch(service->port(), "GET", "/api/v1/agent/sync", "", auth);
  EXPECT_EQ(full.body, sync_body);
  auto blob = testing::Fetch(service->port(), "GET", "/api/v1/agent/blobs/" + Sha256Hex("old"),
                             "", auth);
  EXPECT_EQ(blob.body, "old");

  Json status = json(testing::Fetch(service->port(), "GET", "/api/v1/agent/uploads/" + session,
                                    "", auth));
  EXPECT_EQ(status["needed"], Json::array({hash}));
  EXPECT_EQ(status["received_chunks"][hash], Json::array({0}));
  auto put = testing::Fetch(service->port(), "PUT",
                            "/api/v1/agent/uploads/" + session + "/blobs/" + hash + "/chunks/1",
                            content.substr(5),
                            {{"Authorization", "Bearer " + token},
                             {"Content-Type", "application/octet-stream"},
                             {"X-Chunk-Total", "2"}});
  ASSERT_EQ(put.status, 200);
  auto complete = testing::Fetch(service->port(), "POST",
                                 "/api/v1/agent/uploads/" + session + "/blobs/" + hash + "/complete",
                                 R"({"chunk_count":2})", auth);
  ASSERT_EQ(complete.status, 200) << complete.body;
  auto commit = testing::Fetch(service->port(), "POST",
                               "/api/v1/agent/uploads/" + session + "/commit", "", auth);
  ASSERT_EQ(commit.status, 200) << commit.body;
  // Ids keep counting from where they were; nothing is handed out twice.
  EXPECT_GT(json(commit)["version_id"].get<int>(), 0);
  EXPECT_NE(json(commit)["livery_id"], json(commit)["version_id"]);
}

TEST(Persistence, WithoutADataFolderEverythingIsTemporary) {
  std::filesystem::path folder;
  {
    auto service = Service::Start(ServiceOptions{});
    ASSERT_TRUE(service.has_value()) << service.error();
    folder = (*service)->data_dir();
    EXPECT_TRUE(std::filesystem::exists(folder));
    auto r = testing::Fetch((*service)->port(), "POST", "/admin/accounts", R"({"name":"x"})");
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace crv::devservice
