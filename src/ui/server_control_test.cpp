/*
 * Asks the control server over HTTP for its status and its local listing, sends it share and
 * notice actions, and holds the answers against exact JSON. A test builds the fixture, puts
 * folders, settings or state in place, starts the server and reads back what it makes of them.
 * Tests that leave the engine idle see sync fields at their zero values. The last two publish
 * liveries on a development service, run the engine loop on its own thread and trigger a sync.
 * That loop and the server both stop through run_, so run_ has to be stopped before the loop can
 * be joined.
 */
#include "ui/server_test_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/json.h"
#include "dcs/marker.h"
#include "testing/devservice.h"
#include "testing/raw_http.h"
#include "testing/wait_until.h"

namespace crv::ui {
namespace {

using namespace std::chrono_literals;

// The status and control endpoints, their answers compared whole.
class ControlTest : public ServerTest {
 protected:
  // A wrong status is reported but does not end the test, because a function that returns a value
  // cannot use the fatal checks. A body that does not parse comes back as a null value, so the
  // caller's own comparison then fails as well.
  base::Json Get(const std::string& path) {
    auto r = testing::Send(port_, "GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto j = base::ParseJson(r.body);
    return j ? *j : base::Json();
  }
  // Runs the engine's loop until the test ends.
  void RunEngine() {
    // The engine listens to run_ and not to the stop token of the jthread, so destroying the
    // jthread would ask for a stop the loop does not hear and then wait for it.
    engine_loop_ = std::jthread([this] { engine_->Run(run_.get_token()); });
  }
  // The order matters: the stop lets the loop end, the join waits for it, and the fixture is taken
  // down when no thread uses the engine any more. Tests that did not call RunEngine have nothing
  // to join.
  void TearDown() override {
    run_.request_stop();
    if (engine_loop_.joinable()) engine_loop_.join();
    ServerTest::TearDown();
  }
  // Two livery folders that differ only in the marker file: the user's own "My Skin" and
  // "Pool Skin", which pool 77 installed.
  void TwoFolders() {
    // Kept as full paths because the endpoints answer with full paths, and the tests compare them
    // as text.
    mine_ = dir_.Join("Saved Games/DCS/Liveries/F-16C_50/My Skin");
    pools_ = dir_.Join("Saved Games/DCS/Liveries/F-16C_50/Pool Skin");
    dir_.WriteFile("Saved Games/DCS/Liveries/F-16C_50/My Skin/description.lua", "-- skin");
    dir_.WriteFile("Saved Games/DCS/Liveries/F-16C_50/Pool Skin/description.lua", "-- skin");
    // Pool 77 is the number /api/local must give back as managed_pool. A failed ASSERT leaves just
    // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test too.
    ASSERT_TRUE(dcs::WriteMarker(pools_, 77, 5, 6, std::string(64, 'a'), "0.1.11", platform::RealFileSystem()));
  }
  std::jthread engine_loop_;
  std::string mine_, pools_;
};

// The engine loop is not run here, so the record shows its starting values: zero times, zero
// counters, empty lists and null for what does not exist yet.
TEST_F(ControlTest, StatusAnswerIsFixedInKeysAndOrder) {
  Build("http://127.0.0.1:9");
  Start();
  // Dumped as JSON so that a device name with quotes or other special characters is escaped just
  // as in the answer.
  const std::string name = base::Json(cfg_->DeviceName).dump();
  // Compared as raw text and not through Get, since parsing would drop the newline that ends the
  // body.
  EXPECT_EQ(testing::Send(port_, "GET", "/api/status").body,
            "{\"device_name\":" + name + ",\"poll_minutes\":10,\"server\":\"http://127.0.0.1:9\","
            "\"status\":{\"linked\":false,\"user_name\":\"\",\"running\":false,\"activity\":\"\","
            "\"last_sync\":\"0001-01-01T00:00:00Z\",\"last_error\":\"\",\"pools\":0,\"installed\":0,"
            "\"pending\":0,\"conflicts\":0,\"bytes_down\":0,\"bytes_up\":0,\"latest_agent\":\"\","
            "\"roots\":[],\"transfer\":null,\"problem\":\"\",\"next_check\":\"0001-01-01T00:00:00Z\","
            "\"failed\":[],\"recent\":[],\"arrived\":0,\"game_running\":false,\"slowed_kbps\":null,"
            "\"full_speed\":false,\"state_notice\":\"\"},\"version\":\"0.1.11\"}\n");
  // Any method answers the same.
  EXPECT_EQ(testing::Send(port_, "POST", "/api/status").body, testing::Send(port_, "GET", "/api/status").body);
}

// A damaged state file costs the user's shares; the page is told once, until dismissed, with
// the name the file was kept under.
TEST_F(ControlTest, ADamagedStateIsToldUntilDismissed) {
  // The plain name is taken beforehand, so the newly damaged file has to get the next one,
  // state.json.corrupt.1, and the earlier copy is not overwritten.
  dir_.WriteFile("state.json.corrupt", "an earlier damaged copy");
  // The text breaks off inside the array, so it cannot be parsed.
  dir_.WriteFile("state.json", "{\"shares\": [");
  Build("http://127.0.0.1:9");
  Start();
  EXPECT_EQ(Get("/api/status")["status"]["state_notice"],
            "Your sync state was damaged and set aside as state.json.corrupt.1; shares must be "
            "ticked again");
  const auto dismissed = Post("/api/state-notice/dismiss");
  EXPECT_EQ(dismissed.body, "{\"ok\":true}\n");
  // The key stays and holds an empty string; a missing key would read as null and fail here.
  EXPECT_EQ(Get("/api/status")["status"]["state_notice"], "");
}

TEST_F(ControlTest, LocalListsManagedFoldersConflictsAndUploadFlags) {
  Build("http://127.0.0.1:9");
  ASSERT_NO_FATAL_FAILURE(TwoFolders());
  const std::string& mine = mine_;
  const std::string& pools = pools_;
  {
    // The state object is its own lock. The inner braces release it before the server starts, so
    // it is not held while requests are answered.
    std::lock_guard lock(*st_);
    // The last number is the pool that won the name. The first conflict has 4 and must show it;
    // the second has 0, and its answer must leave winner_pool_id out.
    st_->Conflicts.push_back({3, 9, "A-10CII", "Hog", "same aircraft/livery name is shared in another pool", 4});
    st_->Conflicts.push_back({3, 10, "F-16C_50", "Blue", "server sent an invalid aircraft/livery name", 0});
    // Three shares of one folder, one for each outcome: an open session reads as uploading, a
    // stored hash as published, and a stored error as neither, with its text passed on.
    state::Share open{.PoolID = 3, .Aircraft = "F-16C_50", .Name = "My Skin", .Path = mine};
    open.SessionID = "session-1";
    state::Share done{.PoolID = 4, .Aircraft = "F-16C_50", .Name = "My Skin", .Path = mine};
    done.LastHash = std::string(64, 'b');
    state::Share failed{.PoolID = 5, .Aircraft = "F-16C_50", .Name = "My Skin", .Path = mine};
    failed.LastError = "upload failed: HTTP 507";
    st_->Shares = {open, done, failed};
  }
  Start();
  const base::Json local = Get("/api/local");
  const std::string m = base::Json(mine).dump();
  const std::string p = base::Json(pools).dump();
  // Both folders hold the same description.lua, so managed and managed_pool can differ through the
  // marker alone.
  EXPECT_EQ(local["liveries"].dump(),
            "[{\"variant\":\"DCS\",\"aircraft\":\"F-16C_50\",\"name\":\"My Skin\",\"path\":" + m +
                ",\"managed\":false,\"managed_pool\":0},"
                "{\"variant\":\"DCS\",\"aircraft\":\"F-16C_50\",\"name\":\"Pool Skin\",\"path\":" + p +
                ",\"managed\":true,\"managed_pool\":77}]");
  EXPECT_EQ(local["conflicts"].dump(),
            "[{\"pool_id\":3,\"livery_id\":9,\"aircraft\":\"A-10CII\",\"name\":\"Hog\","
            "\"reason\":\"same aircraft/livery name is shared in another pool\",\"winner_pool_id\":4},"
            "{\"pool_id\":3,\"livery_id\":10,\"aircraft\":\"F-16C_50\",\"name\":\"Blue\","
            "\"reason\":\"server sent an invalid aircraft/livery name\"}]");
  EXPECT_EQ(local["shares"].dump(),
            "[{\"aircraft\":\"F-16C_50\",\"error\":\"\",\"name\":\"My Skin\",\"path\":" + m +
                ",\"pool_id\":3,\"published\":false,\"uploading\":true},"
                "{\"aircraft\":\"F-16C_50\",\"error\":\"\",\"name\":\"My Skin\",\"path\":" + m +
                ",\"pool_id\":4,\"published\":true,\"uploading\":false},"
                "{\"aircraft\":\"F-16C_50\",\"error\":\"upload failed: HTTP 507\",\"name\":\"My Skin\",\"path\":" + m +
                ",\"pool_id\":5,\"published\":false,\"uploading\":false}]");
  // No sync has been answered, which is told as null and not as an empty list.
  EXPECT_TRUE(local["pools"].is_null());
}

TEST_F(ControlTest, SharingAFolderAPoolManagesIsRefused) {
  Build("http://127.0.0.1:9");
  ASSERT_NO_FATAL_FAILURE(TwoFolders());
  const std::string& mine = mine_;
  const std::string& pools = pools_;
  Start();
  // The requests differ in name and path alone, so a different answer comes from the folder and
  // not from the pool or aircraft.
  auto add = [&](const std::string& name, const std::string& path) {
    return Post("/api/share", base::Json::object({{"action", "add"}, {"pool_id", 3}, {"aircraft", "F-16C_50"},
                                                  {"name", name}, {"path", path}}).dump());
  };
  // The marker alone decides.
  auto refused = add("Pool Skin", pools);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "not a local livery folder (or it is managed by a pool)\n");
  // The refusal must also leave no share behind, not just answer with an error.
  EXPECT_EQ(Get("/api/local")["shares"], base::Json::array());
  EXPECT_EQ(add("My Skin", mine).body, "{\"ok\":true}\n");
  EXPECT_EQ(Get("/api/local")["shares"].size(), 1u);
}

TEST_F(ControlTest, PoolsAndStatusAfterASync) {
  std::string url;
  CRV_NEED_DEVSERVICE(url);
  testing::DevService service(url);
  auto device = service.NewLinkedDevice("member");
  ASSERT_TRUE(device) << device.error().text();
  // The device id in the name keeps this pool apart from those of other runs against the same
  // service.
  auto wing = service.CreatePool("wing-" + std::to_string(device->device_id));
  ASSERT_TRUE(wing);
  ASSERT_TRUE(service.AddMember(*wing, device->account_id, "admin"));
  // Two liveries go into one pool and the second is then withdrawn. The pool's count must still be
  // 2, while one livery, Blue, is installed.
  auto first = service.Publish(device->pool_id, device->account_id, "F-16C_50", "Blue", {{"description.lua", "-- a"}});
  auto second = service.Publish(device->pool_id, device->account_id, "A-10CII", "Hog", {{"description.lua", "-- b"}});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(service.Admin("POST", "/admin/liveries/" + std::to_string(second->livery_id) + "/status",
                            {{"status", "withdrawn"}}));
  Build(url);
  dir_.WriteFile("Saved Games/DCS/Config/options.lua", "-- a DCS folder to install into");
  // The token is stored before the engine runs, so its first cycle already acts as a linked
  // device.
  ASSERT_TRUE(cfg_->SetToken(device->token));
  Start();
  RunEngine();
  engine_->Trigger();
  // Both conditions are needed: a sync answer alone does not say that the cycle has finished, and
  // a cycle that is not running may not have begun.
  ASSERT_TRUE(testing::WaitUntil([this] { return engine_->LastSync() && !engine_->Status().Running; }));
  ASSERT_NE(engine_->LastSync(), nullptr);

  // "pools" lists every pool of the answer with the number of its liveries, whatever their status.
  auto pool = [](std::int64_t id, const std::string& name, const std::string& role, int liveries) {
    return "{\"liveries\":" + std::to_string(liveries) + ",\"name\":" + base::Json(name).dump() +
           ",\"pool_id\":" + std::to_string(id) + ",\"role\":\"" + role + "\"}";
  };
  auto squad = service.Admin("GET", "/admin/state");
  ASSERT_TRUE(squad);
  std::string squad_name;
  // The device carries its pool's id but the expected text needs the name, which is looked up by
  // that id in the service's own state.
  for (const auto& p : (*squad)["pools"]) {
    if (p["id"] == device->pool_id) squad_name = p["name"];
  }
  // The device's own pool comes first with its 2 liveries, then the wing with 0, each with the
  // member's role in it.
  const std::string want = "[" + pool(device->pool_id, squad_name, "member", 2) + "," +
                           pool(*wing, "wing-" + std::to_string(device->device_id), "admin", 0) + "]";
  EXPECT_EQ(Get("/api/local")["pools"].dump(), want);

  // The status record keeps its keys in their fixed order.
  const base::Json status = Get("/api/status");
  std::vector<std::string> keys, inner;
  // The walk gives the keys in document order, so the comparison fails on a moved key as well as
  // on a missing or added one.
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  for (const auto& [k, v] : status["status"].items()) inner.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"device_name", "poll_minutes", "server", "status", "version"}));
  EXPECT_EQ(inner, (std::vector<std::string>{"linked", "user_name", "running", "activity", "last_sync",
                                             "last_error", "pools", "installed", "pending", "conflicts",
                                             "bytes_down", "bytes_up", "latest_agent", "roots",
                                             "transfer", "problem", "next_check", "failed", "recent",
                                             "arrived", "game_running", "slowed_kbps",
                                             "full_speed", "state_notice"}));
  EXPECT_EQ(status["status"]["linked"], true);
  EXPECT_EQ(status["status"]["pools"], 2);
  EXPECT_EQ(status["status"]["latest_agent"], "0.1.11");
  EXPECT_NE(status["status"]["last_sync"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(status["status"]["last_error"], "");

  // What arrived, whole; the time is the agent's, checked for being a time.
  const base::Json& recent = status["status"]["recent"];
  // The withdrawn Hog must not appear here: of the two published liveries one arrived.
  ASSERT_EQ(recent.size(), 1u) << recent.dump();
  // The time cannot be foreseen, so it is taken from the answer into the expected text, which
  // fixes the rest of the record exactly.
  const std::string time = recent[0]["time"].get<std::string>();
  EXPECT_TRUE(time.starts_with("20")) << time;
  EXPECT_EQ(recent.dump(), "[{\"time\":\"" + time + "\",\"kind\":\"installed\",\"aircraft\":\"F-16C_50\","
                           "\"name\":\"Blue\",\"version\":1,\"pool_id\":" + std::to_string(device->pool_id) +
                           ",\"pool\":" + base::Json(squad_name).dump() + ",\"reason\":\"\"}]");
  EXPECT_TRUE(status["status"]["transfer"].is_null());
  EXPECT_EQ(status["status"]["failed"], base::Json::array());
  EXPECT_EQ(status["status"]["arrived"], 1);
  EXPECT_EQ(status["status"]["problem"], "");
  EXPECT_NE(status["status"]["next_check"], "0001-01-01T00:00:00Z");
}

TEST_F(ControlTest, TransferInTheStatusWhileTheBytesArrive) {
  std::string url;
  CRV_NEED_DEVSERVICE(url);
  testing::DevService service(url);
  auto device = service.NewLinkedDevice("member");
  ASSERT_TRUE(device) << device.error().text();
  // At the 200,000 bytes a second set below, 600,000 bytes take about three seconds, long enough
  // for a status request to catch the transfer halfway.
  const std::string skin(600'000, 'x');
  ASSERT_TRUE(service.Publish(device->pool_id, device->account_id, "F-16C_50", "Tiger Meet",
                              {{"description.lua", "-- a"}, {"skin.dds", skin}}));
  // Set before the engine is triggered, so the download is slow from its first byte. The prefix
  // limits it to blob requests; the other calls run at full speed.
  ASSERT_TRUE(service.AddFault({{"kind", "throttle"}, {"path_prefix", "/api/v1/agent/blobs/"},
                                {"bytes_per_second", 200'000}, {"count", -1}}));
  Build(url);
  dir_.WriteFile("Saved Games/DCS/Config/options.lua", "-- a DCS folder to install into");
  ASSERT_TRUE(cfg_->SetToken(device->token));
  Start();
  RunEngine();
  engine_->Trigger();

  // Declared outside the wait so that the record which met the condition is the one checked
  // afterwards.
  base::Json transfer;
  // Before the download starts, transfer is null, hence the is_object test first. A rate above
  // zero is required because the check below divides by it.
  ASSERT_TRUE(testing::WaitUntil([&] {
    transfer = Get("/api/status")["status"]["transfer"];
    return transfer.is_object() && transfer["rate"].get<std::int64_t>() > 0 &&
           transfer["done"].get<std::int64_t>() > 0;
  }));
  // The moving figures are the agent's; the whole record must be consistent with them.
  const std::int64_t total = 600'000 + 4, done = transfer["done"], rate = transfer["rate"];
  // Rounded up, so a started second counts as a whole one. With 400,000 bytes left at a rate of
  // 150,000 this is 549,999 / 150,000, which gives 3.
  const std::int64_t left = (total - done + rate - 1) / rate;
  // The total is both files together: 600,000 bytes of skin.dds and the 4 of "-- a". The
  // percentage is rounded down, so 200,004 of 600,004 bytes is 33.
  EXPECT_EQ(transfer.dump(),
            "{\"direction\":\"down\",\"aircraft\":\"F-16C_50\",\"name\":\"Tiger Meet\",\"done\":" +
                std::to_string(done) + ",\"total\":" + std::to_string(total) + ",\"rate\":" +
                std::to_string(rate) + ",\"liveries_left\":1,\"percent\":" +
                std::to_string(done * 100 / total) + ",\"seconds_left\":" + std::to_string(left) + "}");
  EXPECT_LT(done, total);
  // This request comes after the one that gave done, so the counter may be ahead of it but not
  // behind.
  EXPECT_GE(Get("/api/status")["status"]["bytes_down"].get<std::int64_t>(), done)
      << "the counter grows while the bytes arrive";

  ASSERT_TRUE(testing::WaitUntil([&] { return Get("/api/status")["status"]["installed"] == 1; }));
  const base::Json status = Get("/api/status")["status"];
  EXPECT_TRUE(status["transfer"].is_null());
  // Exactly the size of the two files: no byte is counted twice or left out.
  EXPECT_EQ(status["bytes_down"], total);
}

}  // namespace
}  // namespace crv::ui
