// A service restarted on the same data folder comes back as it was: records, device tokens,
// blobs and half-finished upload sessions; and what calls record is saved while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "sha256.h"
#include "test_support.h"

namespace crv::devservice {
namespace {

// Runs two service lifetimes over one folder. The first leaves a published version and an upload
// with one of its two chunks sent; the second must answer the same sync, finish that upload and go
// on numbering versions of the old livery.
TEST(Persistence, RestartKeepsRecordsBlobsAndUploadSessions) {
  // Declared before either service, so the folder outlives both of them.
  testing::TempDir data;
  // Each start leaves the port at 0 and may get a different one, so requests below always ask the
  // current service for its port. Only the data folder ties the two runs together.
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
  // These outlive the first service: the second run has to accept the token, session id and etag
  // that the first one handed out.
  std::string token, session, etag, sync_body;
  Json published;
  std::int64_t pool = 0;

  {
    // Leaving this block destroys the first service, whose destructor stops it and writes
    // outstanding records before the second start reads the folder.
    auto service = start();
    auto admin = [&](const std::string& path, const Json& body) {
      return json(testing::Fetch(service->port(), "POST", path, body.dump(),
                                 {{"Content-Type", "application/json"}}));
    };
    std::int64_t account = admin("/admin/accounts", {{"name", "pilot"}})["id"];
    pool = admin("/admin/pools", {{"name", "Squadron"}})["id"];
    admin("/admin/pools/" + std::to_string(pool) + "/members", {{"account_id", account}});
    // This publish gives the sync answer something to list and stores the blob "old", which the
    // second run fetches by its hash.
    published = admin("/admin/liveries/publish",
                      {{"pool_id", pool},
                       {"account_id", account},
                       {"aircraft_folder", "A"},
                       {"livery_name", "B"},
                       {"files", {{{"path", "description.lua"}, {"text", "old"}}}}});
    token = admin("/admin/devices", {{"account_id", account}})["token"];
    const testing::Headers auth = {{"Authorization", "Bearer " + token},
                                   {"Content-Type", "application/json"}};
    // Opens an upload for a second livery with a single file of 10 bytes. Its content was never
    // sent, so the session still needs that blob.
    Json open = json(testing::Fetch(
        service->port(), "POST", "/api/v1/agent/uploads",
        Json{{"pool_id", pool},
             {"aircraft_folder", "C"},
             {"livery_name", "D"},
             {"files", {{{"path", "description.lua"}, {"hash", hash}, {"size", 10}}}}}
            .dump(),
        auth));
    session = open["session_id"];
    // Sends "01234" as chunk 0 of 2 and no more, which leaves the session half finished when the
    // service goes down.
    auto put = testing::Fetch(service->port(), "PUT",
                              "/api/v1/agent/uploads/" + session + "/blobs/" + hash + "/chunks/0",
                              content.substr(0, 5),
                              {{"Authorization", "Bearer " + token},
                               {"Content-Type", "application/octet-stream"},
                               {"X-Chunk-Total", "2"}});
    ASSERT_EQ(put.status, 200);
    auto sync = testing::Fetch(service->port(), "GET", "/api/v1/agent/sync", "", auth);
    // Both the tag and the body are kept: the tag checks the conditional request after the
    // restart, the body checks that the full answer is the same byte for byte.
    etag = sync.Header("etag");
    sync_body = sync.body;
  }

  auto service = start();
  const testing::Headers auth = {{"Authorization", "Bearer " + token},
                                 {"Content-Type", "application/json"}};
  // A 304 needs the restarted service to arrive at the same tag from the loaded records. A tag
  // that depended on the process or start time would give 200 here.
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
  // The blob is still needed because only half of it arrived, while chunk 0 is remembered and need
  // not be sent again.
  EXPECT_EQ(status["needed"], Json::array({hash}));
  EXPECT_EQ(status["received_chunks"][hash], Json::array({0}));
  // Sends only the remaining "56789" as chunk 1. Completing the blob then depends on chunk 0 from
  // the first run still being on disk, since the two halves together must give the declared hash.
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
  // Each step is asserted, not just expected, because commit can't succeed without a completed
  // blob and the checks after it read the commit's answer.
  ASSERT_EQ(complete.status, 200) << complete.body;
  auto commit = testing::Fetch(service->port(), "POST",
                               "/api/v1/agent/uploads/" + session + "/commit", "", auth);
  ASSERT_EQ(commit.status, 200) << commit.body;
  // Ids keep counting from where they were; nothing is handed out twice.
  EXPECT_GT(json(commit)["version_id"].get<int>(), 0);
  // The livery and its version are created by the same commit and must still get different ids.
  EXPECT_NE(json(commit)["livery_id"], json(commit)["version_id"]);
  // Publishing finds the livery saved before, in other letters too, and adds its next version.
  Json again = json(testing::Fetch(
      service->port(), "POST", "/admin/liveries/publish",
      Json{{"pool_id", pool},
           {"user_name", "pilot"},
           {"aircraft_folder", "a"},
           {"livery_name", "b"},
           {"files", {{{"path", "description.lua"}, {"text", "new"}}}}}
          .dump(),
      {{"Content-Type", "application/json"}}));
  // The folder and livery names were "A" and "B" in the first run and are "a" and "b" here. The
  // same livery id shows that they match without regard to case, and the version number goes from
  // 1 to 2 instead of starting again.
  EXPECT_EQ(again["livery_id"], published["livery_id"]) << again;
  EXPECT_EQ(again["version_no"], 2) << again;
}

using Saving = testing::ServiceTest;

// A crash loses at most the last moments: what each kind of call records reaches the data
// folder while the service runs, with no stop to write it.
TEST_F(Saving, RecordedCallsReachTheFileWhileTheServiceRuns) {
  // Sets up one account, pool, livery and device. The cases below rely on that when they look for
  // index 0 in the saved lists.
  const std::int64_t account = CreateAccount("pilot");
  const std::int64_t pool = CreatePool("Squadron");
  AddMember(pool, account);
  const Json v = Publish(pool, account, "A-10CII", "Grey", {{"description.lua", "grey"}});
  const std::int64_t livery = v["livery_id"], version = v["version_id"];
  const std::string token = NewDevice(account);
  auto ok = [](const testing::HttpResult& r) { return r.status == 200; };
  // The value at a JSON pointer of the saved records, null when there is none yet.
  auto at = [](const Json& doc, const char* pointer) {
    // The pointer is tested with contains first, because reading a missing path from a const
    // document is not allowed. Until the save has happened the caller gets null, which equals none
    // of the expected values.
    Json::json_pointer p(pointer);
    return doc.contains(p) ? doc[p] : Json();
  };

  struct Case {
    const char* name;
    std::function<bool()> call;              // true when every request was answered 200
    std::function<bool(const Json&)> saved;  // the saved records hold the call's effect
  };
  // The cases run in this order against one service, and each adds to the records the earlier ones
  // left. The published livery and version ids are shared by the later calls.
  const std::vector<Case> cases = {
      {"hello",
       [&] {
         return ok(Agent("POST", "/api/v1/agent/hello", token,
                         {{"agent_version", "7.7.7"}, {"dcs_variants", {"DCS"}}}));
       },
       [&](const Json& doc) { return at(doc, "/devices/0/agent_version") == "7.7.7"; }},
      {"state report",
       [&] {
         return ok(Agent("POST", "/api/v1/agent/state", token,
                         {{"pool_id", pool},
                          {"items", {{{"livery_id", livery},
                                      {"installed_version_id", version},
                                      {"state", "installed"}}}}}));
       },
       [&](const Json& doc) { return at(doc, "/latest_states/0/items/0/state") == "installed"; }},
      {"a burst of download reports",
       [&] {
         bool all = true;
         for (int i = 0; i < 30; ++i) {
           // The request stands before "&& all" so that it is sent even after an earlier one
           // failed. With the operands swapped, the first failure would skip the remaining
           // reports.
           all = ok(Agent("POST", "/api/v1/agent/downloads", token,
                          {{"livery_id", livery}, {"version_id", version}, {"bytes", i}})) &&
                 all;
         }
         return all;
       },
       [&](const Json& doc) {
         // A null has size 0, so the count fails cleanly while nothing is saved. Entry 29 must
         // carry the bytes value 29, which shows that the last of the 30 reports was saved and
         // that they kept their order.
         return at(doc, "/downloads").size() == 30 && at(doc, "/downloads/29/bytes") == 29;
       }},
      {"livery status",
       [&] {
         return ok(AdminRaw("POST", "/admin/liveries/" + std::to_string(livery) + "/status",
                            {{"status", "hidden"}}));
       },
       [&](const Json& doc) { return at(doc, "/liveries/0/status") == "hidden"; }},
  };
  const auto file = data_.path() / "state.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call());
    // Saving happens in the background, so the file is polled. Five seconds is only an upper
    // limit; the loop ends as soon as the effect is seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool saved = false;
    while (!saved && std::chrono::steady_clock::now() < deadline) {
      // With exceptions off, text that does not parse gives a discarded value, which is not an
      // object. Such a read counts as not saved yet and is tried again.
      Json doc = Json::parse(testing::ReadFile(file), nullptr, /*allow_exceptions=*/false);
      saved = doc.is_object() && c.saved(doc);
      if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The service is still running at this point, so a pass can't come from the write that Stop
    // makes.
    ASSERT_TRUE(saved) << "not in " << file << " while the service runs";
  }
}

// An empty data_dir makes the service create its own folder, which must exist while it runs and be
// gone once it is destroyed.
TEST(Persistence, WithoutADataFolderEverythingIsTemporary) {
  std::filesystem::path folder;
  {
    auto service = Service::Start(ServiceOptions{});
    ASSERT_TRUE(service.has_value()) << service.error();
    // Copies the path out, since data_dir() returns a reference into the service and the last
    // check runs after that object is gone.
    folder = (*service)->data_dir();
    EXPECT_TRUE(std::filesystem::exists(folder));
    auto r = testing::Fetch((*service)->port(), "POST", "/admin/accounts", R"({"name":"x"})");
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace crv::devservice
