/*
 * Runs the real control server on a loopback port and checks what it serves, whom it refuses, and
 * how it starts and stops. Most tests build the fixture with a service address where nothing
 * answers, send raw HTTP, and then look at the effects in the settings, the log, the files or the
 * list of opened folders. Those about linking put HeldService in place of the network, so that a
 * poll's answer arrives when the test chooses. Server::Listen blocks while it serves, so it runs
 * on a thread that must be joined after its stop is requested and before the flags it writes are
 * read.
 */
#include "ui/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/raw_http.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "ui/page.h"
#include "ui/server_test_fixture.h"

namespace crv::ui {
namespace {

using namespace std::chrono_literals;

// Paths match exactly: another case, a trailing slash or an unknown name is a 404. A known path
// asked with the wrong method is a 405 that names the right one in its Allow header.
TEST_F(ServerTest, RouteTable) {
  Build("http://127.0.0.1:9");
  Start();
  EXPECT_EQ(server_->Addr(), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(server_->URL(), "http://127.0.0.1:" + std::to_string(port_) + "/");
  const struct {
    std::string method, path;
    int status;
    std::string body;      // exact, when not empty
    std::string allow;     // the Allow header, when not empty
  } cases[] = {
      {"GET", "/index.html", 404, "404 page not found\n", ""},
      {"GET", "/api/roots/", 404, "404 page not found\n", ""},
      {"GET", "/api/nothing", 404, "404 page not found\n", ""},
      {"GET", "/API/STATUS", 404, "404 page not found\n", ""},
      {"GET", "/api/pools", 200, "[]\n", ""},
      {"POST", "/api/pools", 405, "GET only\n", "GET"},
      {"POST", "/api/roots", 405, "GET only\n", "GET"},
      {"GET", "/api/sync", 405, "POST only\n", "POST"},
      {"GET", "/api/quit", 405, "POST only\n", "POST"},
      {"GET", "/api/link/status", 405, "POST only\n", "POST"},
      {"GET", "/api/roots", 200, "[]\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = testing::Send(port_, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(r.Header("allow"), c.allow);
    }
  }
  // Unlike the API routes, the page itself answers whatever the method is.
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    auto page = testing::Send(port_, method, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, Page());
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
    // Compared in full, since a loosened rule would not show in the page's look. frame-ancestors
    // 'none' keeps other sites from showing the control page in a frame.
    EXPECT_EQ(page.Header("content-security-policy"),
              "default-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; script-src "
              "'unsafe-inline'; frame-ancestors 'none'");
    EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");
  }
  EXPECT_EQ(Post("/api/sync").body, "{\"ok\":true}\n");
  auto status = testing::Send(port_, "GET", "/api/status");
  EXPECT_NE(status.body.find("\"version\":\"0.1.11\""), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("\"last_sync\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  log_->Printf("a <line> & more");
  EXPECT_NE(testing::Send(port_, "GET", "/api/log").body.find("a \\u003cline\\u003e \\u0026 more\"]"),
            std::string::npos);

  EXPECT_EQ(Post("/api/quit").body, "{\"ok\":true}\n");
  // The quit callback may run after the answer is out, so the count is waited for, and then it
  // must be exactly one.
  EXPECT_TRUE(testing::WaitUntil([this] { return quits_ > 0; }));
  EXPECT_EQ(quits_, 1);
}

// The quit as the agent wires it: it ends the run, and with it the server and its port. The
// answer is out before the port closes, every time.
TEST_F(ServerTest, QuitAnswersBeforeThePortCloses) {
  Build("http://127.0.0.1:9");
  // The order of answer and closing is a race between threads, and one lucky round would prove
  // little, so it is repeated 200 times on the same port.
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE("quit " + std::to_string(i + 1));
    // Each round has its own stop source. The callback holds a copy, which shares the stop state,
    // so a quit request ends the Listen call below just as the agent's own run would end.
    std::stop_source run;
    Server server(*engine_, "0.1.11", [run]() mutable { run.request_stop(); });
    std::thread serving([&] { static_cast<void>(server.Listen(run.get_token())); });
    const bool up = testing::WaitUntil(
        [this] { return testing::Send(port_, "GET", "/api/log").status == 200; });
    // Quit is asked for just when the server came up; otherwise the answer stays empty.
    const testing::RawResponse answer = up ? Post("/api/quit") : testing::RawResponse{};
    // Without a quit request nothing else would end Listen, and the join below would wait for
    // good.
    if (!up) run.request_stop();
    // The join comes before the checks: a failed ASSERT returns at once, and destroying a thread
    // that is still joinable ends the whole program.
    serving.join();
    ASSERT_TRUE(up) << "the server did not serve";
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.body, "{\"ok\":true}\n");
  }
}

// Every route of the real table, over real HTTP: each state-changing route refuses a request
// that lacks the page's own header or comes from a foreign page, and does nothing for it. The
// two lists together must be exactly the routes the server serves, so a route added without
// a place here fails this test until someone decides whether it changes anything.
TEST_F(ServerTest, EveryStateChangingRouteOfTheRealTableIsGuarded) {
  Build("http://127.0.0.1:9");
  // The livery, the trash day and the token exist so that each guarded route has something to
  // change; otherwise a request that slipped through might leave no trace.
  dir_.WriteFile("Saved Games/DCS/Liveries/F-16C_50/Mine/description.lua", "-- skin");
  dir_.WriteFile("trash/2026-12-01/DCS/F-16C_50/Blue/a.dds", "the user's edit");
  ASSERT_TRUE(cfg_->SetToken("q3Zx9Ew1vPp0rYtL2mN8sK4dF6gH7jB5cV0aZ1xQ2wE"));
  Start();
  const std::string root = dir_.Join("Saved Games/DCS");
  const std::string p = std::to_string(port_);
  // A body each route would act on, were it let through.
  const struct {
    std::string path;
    std::string body;
    int status;          // the answer when the page itself asks
    std::string answer;  // exact, when not empty
  } changing[] = {
      {"/api/link/start", "", 502, ""},  // nothing listens at the service's address
      {"/api/link/status", "", 200, ""},
      {"/api/quit", "", 200, "{\"ok\":true}\n"},
      {"/api/share",
       base::Json::object({{"action", "add"},
                           {"pool_id", 5},
                           {"aircraft", "F-16C_50"},
                           {"name", "Mine"},
                           {"path", dir_.Join("Saved Games/DCS/Liveries/F-16C_50/Mine")}})
           .dump(),
       200, "{\"ok\":true}\n"},
      {"/api/sync", "", 200, "{\"ok\":true}\n"},
      {"/api/roots/open", base::Json::object({{"path", root}}).dump(), 200, "{\"ok\":true}\n"},
      {"/api/trash/open", "{\"day\":\"2026-12-01\"}", 200, "{\"ok\":true}\n"},
      {"/api/trash/empty", "", 200, "{\"ok\":true}\n"},
      {"/api/full-speed", "", 200, "{\"ok\":true}\n"},
      {"/api/state-notice/dismiss", "", 200, "{\"ok\":true}\n"},
      {"/api/unlink", "", 200, "{\"ok\":true}\n"},
      // Last: the folder switched off hides the livery that the share above names.
      {"/api/roots/toggle", base::Json::object({{"path", root}, {"enabled", false}}).dump(), 200,
       "{\"ok\":true}\n"},
  };
  // These answer without the page's header, because they change nothing.
  const std::string reading[] = {"/api/local", "/api/log", "/api/pools", "/api/roots",
                                 "/api/status", "/api/trash"};

  std::vector<std::string> listed;
  for (const auto& c : changing) listed.push_back(c.path);
  listed.insert(listed.end(), std::begin(reading), std::end(reading));
  // RoutePaths gives its paths in sorted order, so the joined list has to be sorted before the two
  // can be compared.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(server_->RoutePaths(), listed) << "every route is listed here as changing or reading";
  for (const std::string& path : reading) {
    EXPECT_EQ(testing::Send(port_, "GET", path).status, 200) << path;
  }

  const struct {
    std::string what;
    std::string headers;
  } refused[] = {
      {"no X-Requested-With", ""},
      {"no X-Requested-With, loopback Origin", "Origin: http://127.0.0.1:" + p + "\r\n"},
      {"another X-Requested-With", "X-Requested-With: XMLHttpRequest\r\n"},
      {"a foreign Origin", "X-Requested-With: crv-agent\r\nOrigin: http://evil.example\r\n"},
      {"a foreign Origin that starts like loopback",
       "X-Requested-With: crv-agent\r\nOrigin: http://127.0.0.1.evil.example:" + p + "\r\n"},
      {"an https loopback Origin",
       "X-Requested-With: crv-agent\r\nOrigin: https://127.0.0.1:" + p + "\r\n"},
      {"the Origin of a sandboxed page", "X-Requested-With: crv-agent\r\nOrigin: null\r\n"},
  };
  for (const auto& route : changing) {
    for (const auto& r : refused) {
      SCOPED_TRACE(route.path + " with " + r.what);
      // The body is the one that works further down, so a refusal here can come from the headers
      // alone.
      auto answer = testing::Send(port_, "POST", route.path, r.headers, route.body);
      EXPECT_EQ(answer.status, 403);
      EXPECT_EQ(answer.body, "forbidden\n");
      EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // None of them did anything.
  EXPECT_EQ(quits_, 0);
  EXPECT_EQ(Opened(), std::vector<std::string>{});
  EXPECT_TRUE(dir_.Exists("trash/2026-12-01/DCS/F-16C_50/Blue/a.dds"));
  EXPECT_EQ(cfg_->Token(), "q3Zx9Ew1vPp0rYtL2mN8sK4dF6gH7jB5cV0aZ1xQ2wE");
  // The second list holds the folders switched off, so an empty one means no toggle got through.
  EXPECT_EQ(cfg_->Dirs().second, std::vector<std::string>{});
  EXPECT_EQ(base::ParseJson(testing::Send(port_, "GET", "/api/local").body)
                .value_or(base::Json())["shares"],
            base::Json::array());

  // The same requests from the page itself (its header and its own Origin) are let through.
  for (const auto& route : changing) {
    // The table's order counts in this pass: the trash day is opened before the trash is emptied,
    // and the share is added while its folder is still switched on. The quit entry comes early
    // without harm, since the fixture counts quits and keeps serving.
    SCOPED_TRACE(route.path);
    auto answer = testing::Send(
        port_, "POST", route.path,
        "X-Requested-With: crv-agent\r\nOrigin: http://127.0.0.1:" + p + "\r\n", route.body);
    EXPECT_EQ(answer.status, route.status) << answer.body;
    if (!route.answer.empty()) {
      EXPECT_EQ(answer.body, route.answer);
    }
  }
  // From here on, each check shows that a let-through request had its effect, which also proves
  // that the unchanged values above meant something.
  EXPECT_EQ(cfg_->Token(), "");
  EXPECT_EQ(cfg_->Dirs().second, std::vector<std::string>{root});
  // The order follows the table: the DCS folder first, then the trash day. The first shows up as
  // its Liveries folder.
  EXPECT_EQ(Opened(), (std::vector<std::string>{dir_.Join("Saved Games/DCS/Liveries"),
                                                dir_.Join("trash/2026-12-01")}));
  EXPECT_FALSE(dir_.Exists("trash/2026-12-01"));
}

TEST_F(ServerTest, FoldersLocalLiveriesAndShares) {
  Build("http://127.0.0.1:9");
  // One real DCS folder and one unrelated neighbour: the root list must name the first and leave
  // out the second.
  dir_.WriteFile("Saved Games/DCS.openbeta/Liveries/F-16C_50/My Skin/description.lua", "-- skin");
  dir_.WriteFile("Saved Games/Other/readme.txt", "not DCS");
  Start();
  const std::string root = dir_.Join("Saved Games/DCS.openbeta");
  const std::string skin = dir_.Join("Saved Games/DCS.openbeta/Liveries/F-16C_50/My Skin");

  auto roots = base::ParseJson(testing::Send(port_, "GET", "/api/roots").body);
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, base::Json::parse("[{\"variant\":\"DCS.openbeta\",\"path\":" +
                                      base::Json(root).dump() + ",\"enabled\":true}]"));

  auto local = base::ParseJson(testing::Send(port_, "GET", "/api/local").body);
  ASSERT_TRUE(local);
  // Null stands for a list not known yet; shares and conflicts are known to be empty and come as
  // empty lists.
  EXPECT_TRUE((*local)["pools"].is_null()) << "no sync answer yet";
  EXPECT_EQ((*local)["shares"], base::Json::array());
  EXPECT_EQ((*local)["conflicts"], base::Json::array());
  ASSERT_EQ((*local)["liveries"].size(), 1u);
  EXPECT_EQ((*local)["liveries"][0]["name"], "My Skin");
  EXPECT_EQ((*local)["liveries"][0]["managed"], false);
  EXPECT_EQ((*local)["liveries"][0]["managed_pool"], 0);

  // The folder is recognised with a trailing slash. A missing enabled and a null one are both
  // refused, so an incomplete request cannot pass for switching off.
  const struct {
    std::string body;
    int status;
    std::string answer;
  } toggles[] = {
      {base::Json::object({{"path", root + "/"}, {"enabled", false}}).dump(), 200, "{\"ok\":true}\n"},
      {base::Json::object({{"path", root}}).dump(), 400, "bad request: need path and enabled\n"},
      {base::Json::object({{"path", root}, {"enabled", nullptr}}).dump(), 400, "bad request: need path and enabled\n"},
      {base::Json::object({{"path", dir_.Join("Saved Games/Other")}, {"enabled", false}}).dump(), 400,
       "that is not a DCS folder on this PC\n"},
  };
  for (const auto& t : toggles) {
    SCOPED_TRACE(t.body);
    auto r = Post("/api/roots/toggle", t.body);
    EXPECT_EQ(r.status, t.status);
    EXPECT_EQ(r.body, t.answer);
  }
  // The stored path has no trailing slash although the request had one, and the refused toggles
  // added nothing.
  EXPECT_EQ(cfg_->Dirs().second, std::vector<std::string>{root}) << "the folder's own path";
  // The switch-off is still the newest log line after three refused requests, so those wrote no
  // line after it.
  EXPECT_NE(log_->Tail(1)[0].find("DCS folder " + root + " switched off (left as it is)"), std::string::npos);
  EXPECT_EQ(testing::Send(port_, "GET", "/api/local").body.find("My Skin"), std::string::npos)
      << "a folder switched off is not scanned";
  // Switched on again because a share can be added for a scanned folder alone.
  ASSERT_EQ(Post("/api/roots/toggle", base::Json::object({{"path", root}, {"enabled", true}}).dump()).status, 200);

  // Sharing: only an unmanaged local livery folder; removing needs no folder.
  const std::string add = base::Json::object({{"action", "add"}, {"pool_id", 5}, {"aircraft", "f-16c_50"},
                                              {"name", "MY SKIN"}, {"path", skin + "/."}}).dump();
  // Aircraft and name are sent in another case and the path ends in "/.", yet the folder is found:
  // the match ignores case and tidies the path.
  EXPECT_EQ(Post("/api/share", add).body, "{\"ok\":true}\n");
  // Actions are compared with their exact case, so this counts as an add. As an add it needs a
  // real livery folder, and the path given is none.
  const std::string elsewhere = base::Json::object({{"action", "Remove"}, {"pool_id", 5}, {"aircraft", "F-16C_50"},
                                                    {"name", "My Skin"}, {"path", dir_.Join("nowhere")}}).dump();
  EXPECT_EQ(Post("/api/share", elsewhere).body, "not a local livery folder (or it is managed by a pool)\n")
      << "\"Remove\" with a capital R adds";
  // Pool 0 is refused as no pool, before any folder is looked at.
  EXPECT_EQ(Post("/api/share", "{\"pool_id\": 0, \"aircraft\": \"a\", \"name\": \"b\"}").body, "bad request\n");
  local = base::ParseJson(testing::Send(port_, "GET", "/api/local").body);
  ASSERT_EQ((*local)["shares"].size(), 1u);
  // The share keeps the spelling it was sent with, both the case of its names and the "/." in its
  // path, though the folder was matched more loosely.
  EXPECT_EQ((*local)["shares"][0], base::Json::parse("{\"aircraft\":\"f-16c_50\",\"error\":\"\",\"name\":\"MY SKIN\","
                                                     "\"path\":" + base::Json(skin + "/.").dump() +
                                                     ",\"pool_id\":5,\"published\":false,\"uploading\":false}"));
  // Removing matches the stored share without regard to case and needs no path, so a share can be
  // taken away when its folder is gone.
  const std::string remove = base::Json::object({{"action", "remove"}, {"pool_id", 5}, {"aircraft", "F-16C_50"},
                                                 {"name", "my skin"}}).dump();
  EXPECT_EQ(Post("/api/share", remove).body, "{\"ok\":true}\n");
  // Read from disk right after the answer: the change is saved by the time the page hears of it.
  EXPECT_NE(dir_.ReadFile("state.json").find("\"shares\": []"), std::string::npos) << dir_.ReadFile("state.json");
}

TEST_F(ServerTest, CancellingTheRunContextClosesTheServer) {
  Build("http://127.0.0.1:9");
  Start();
  run_.request_stop();
  // The serving thread writes listened_, so the value is read after the join. Listen gives a
  // failed result for a requested stop too, which makes it false.
  serving_.join();
  EXPECT_FALSE(listened_);
  // Status 0 stands for a request that got no HTTP answer.
  EXPECT_EQ(testing::Send(port_, "GET", "/api/log").status, 0) << "nothing answers any more";
}

TEST_F(ServerTest, BindRetriesWhileThePortIsReleased) {
  Build("http://127.0.0.1:9");
  // Takes the port before Listen is called, so its first try is bound to fail.
  auto holder = HttpServer::Listen("127.0.0.1", port_);
  ASSERT_TRUE(holder) << holder.error().text();
  std::atomic<bool> entered{false}, returned{false};
  // The flags tell apart a Listen that has not begun, one that is still trying or serving, and one
  // that has returned. They are atomic because both threads use them.
  serving_ = std::thread([&] {
    entered = true;
    listened_ = server_->Listen(run_.get_token());
    returned = true;
  });
  // Another program holds the port for a second after Listen has begun (five of its tries,
  // one every 200 ms), then lets go. The second is the situation itself, not a wait.
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load(); }));
  const auto held_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(returned) << "Listen gave up while the port was taken";
  // Destroys the listener and with it frees the port, so the next try can succeed.
  holder->reset();
  ASSERT_TRUE(WaitServing());
  EXPECT_GE(std::chrono::steady_clock::now() - held_from, 1s);
  // Still false although requests are served, since Listen returns when serving ends and not when
  // it has bound the port.
  EXPECT_FALSE(returned);
  EXPECT_EQ(testing::Send(port_, "GET", "/api/pools").status, 200);
  run_.request_stop();
  serving_.join();  // before the flags it writes go
}

TEST_F(ServerTest, BindGivesUpAfterTenSecondsOfATakenPort) {
  Build("http://127.0.0.1:9");
  auto holder = HttpServer::Listen("127.0.0.1", port_);
  ASSERT_TRUE(holder);
  const auto start = std::chrono::steady_clock::now();
  // Called on the test's own thread, as the port stays taken and Listen has to come back by
  // itself. The test therefore lasts as long as the retries, at least ten seconds.
  auto r = server_->Listen(run_.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(addrInUse(r.error())) << r.error().text();
  // Just a lower bound is checked: a slow machine may take longer, but giving up earlier would
  // break the promise to wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
}

// An error counts through its code, also when wrapped in more context, or through its text alone,
// for errors that carry just a message. Plain "permission denied" must not count, or the server
// would keep retrying a port it may not use.
TEST(AddrInUseTest, RecognisesThePlatformTexts) {
  EXPECT_TRUE(addrInUse(Error(kAddressInUse, "bind")));
  EXPECT_TRUE(addrInUse(Error("listen tcp 127.0.0.1:48600: bind: Address already in use")));
  EXPECT_TRUE(addrInUse(Error("bind: Only one usage of each socket address is normally permitted.")));
  EXPECT_TRUE(addrInUse(Error("bind: WSAEACCES")));
  EXPECT_TRUE(addrInUse(Error(kAddressInUse, "bind").Wrap("page")));
  EXPECT_FALSE(addrInUse(Error("bind: permission denied")));
}

TEST(DeviceTokenTest, FormAndHash) {
  auto a = newDeviceToken();
  auto b = newDeviceToken();
  ASSERT_TRUE(a && b);
  // 43 characters of a 64-letter alphabet carry 258 bits, which is room for 32 bytes without
  // padding.
  EXPECT_EQ(a->first.size(), 43u);
  // The alphabet is the URL-safe form of base64, so the token has no "+", "/" or "=".
  EXPECT_EQ(a->first.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The second value is 64 lower-case hex digits, which is 32 bytes written out.
  EXPECT_EQ(a->second.size(), 64u);
  EXPECT_EQ(a->second.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->first, b->first);
}

// A service transport for the control server's tests: answers link start with `start` at
// once and each link poll with `poll`, holding a poll answer back until the test lets it go
// (a late answer already on its way when the code is given up). `throw_on_start` makes the
// transport throw, as a fault deep inside a handler would.
class HeldService final : public platform::HttpClient {
 public:
  std::string start = R"({"code": "HELD-1", "link_url": "http://link.example/", "expires_in": 600})";
  std::string poll = R"({"status": "linked", "device_id": 7, "user_name": "late"})";
  // Atomic because the test switches it while the server's threads may be reading it.
  std::atomic<bool> throw_on_start{false};

  // Runs on the agent's threads. The address decides the kind of answer: link start is answered at
  // once, and any other request is treated as a poll and held until Release.
  Result<platform::HttpHead> Send(const platform::HttpRequest& request, platform::HttpBodySink& sink,
                                  std::stop_token) override {
    std::string body;
    if (request.url.find("/link/start") != std::string::npos) {
      if (throw_on_start) throw std::runtime_error("transport exploded");
      std::lock_guard lock(mu_);
      body = start;
    } else {
      std::unique_lock lock(mu_);
      // Counted and announced before the wait, so WaitPolls can see a poll that is still being
      // held. The wait gives up the lock, which lets WaitPolls, Set and Release take it meanwhile.
      ++polls_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });  // deaf to the stop: the answer is on its way
      // Copied after the wait and under the lock, so a held poll gets the text that is set at the
      // time of its release.
      body = poll;
    }
    const platform::HttpHead head{200, {{"Content-Type", "application/json"}}};
    // The head goes to the sink before the body, and an error from the sink ends the request with
    // that error.
    if (auto r = sink.OnHead(head); !r) return Fail(r.error());
    if (auto r = sink.OnBody(body); !r) return Fail(r.error());
    return head;
  }
  // Both texts change under one lock, so a request cannot read one while it is being replaced.
  void Set(std::string start_body, std::string poll_body) {
    std::lock_guard lock(mu_);
    start = std::move(start_body);
    poll = std::move(poll_body);
  }
  // Gives false after 30 seconds, so that a poll that does not come fails the test instead of
  // hanging it.
  bool WaitPolls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return polls_ >= n; });
  }
  // Lasting: released_ is not set back, so polls that come later pass without waiting.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    // WaitPolls and the held polls wait on the same condition variable, so all of them are woken
    // and each checks its own condition.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // This count and released_ are guarded by mu_.
  int polls_ = 0;
  bool released_ = false;
};

class HeldServiceTest : public ServerTest {
 protected:
  void SetUp() override {
    auto held = std::make_unique<HeldService>();
    // Build takes over ownership, so this plain pointer is what the test keeps for steering the
    // service. It is used for the last time before the fixture is taken down.
    service_ = held.get();
    Build("http://127.0.0.1:9", std::move(held));
    Start();
  }
  void TearDown() override {
    service_->Release();  // a held poll must not keep the server from closing
    ServerTest::TearDown();
  }
  HeldService* service_ = nullptr;
};

TEST_F(HeldServiceTest, UnlinkWhileACodeWaitsDiscardsALateLink) {
  auto started = Post("/api/link/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{\"code\":\"HELD-1\",\"url\":\"http://link.example/\"}\n");
  // Makes sure a poll is already held, so the unlink below falls between the question and its
  // answer.
  ASSERT_TRUE(service_->WaitPolls(1));
  // The user unlinks while the service's "linked" answer is on its way.
  EXPECT_EQ(Post("/api/unlink").body, "{\"ok\":true}\n");
  service_->Release();
  // The late answer says "linked", but its code was given up by the unlink, so the token belonging
  // to it must not be stored.
  EXPECT_TRUE(Logged("link code HELD-1 completed but is no longer in flight; discarding (re-link once more)"));
  EXPECT_EQ(cfg_->Token(), "");
  auto status = base::ParseJson(Post("/api/link/status").body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["linked"], false);
  EXPECT_EQ((*status)["code"], "");
  // Looks at the saved file as well, since a token that was written to disk would come back at the
  // next start.
  EXPECT_EQ(dir_.ReadFile("config.json").find("device_token_protected"), std::string::npos);
}

TEST_F(HeldServiceTest, ServiceAnswersWithNumbersOutOfRangeAreOrdinaryFailures) {
  // Link start: the page gets the failure, the log has it, the next request is served.
  const struct {
    const char* answer;
    const char* failure;
  } starts[] = {
      {R"({"code": "C", "expires_in": 1e400})", "invalid JSON at byte 33: number overflow parsing '1e400'"},
      {R"({"code": "C", "expires_in": -1e400})", "invalid JSON at byte 34: number overflow parsing '-1e400'"},
      {R"({"code": "C", "expires_in": 99999999999999999999999})", "answer: expires_in: expected a 64-bit integer, got number"},
  };
  // 1e400 is beyond what a double can hold, so the parser stops at the number's last character:
  // byte 33, or 34 with the minus sign. The long row of nines is a valid number but too big for 64
  // bits, so it is refused later, when the field is read.
  for (const auto& c : starts) {
    SCOPED_TRACE(c.answer);
    // The poll text can stay empty, as a start that fails leaves no code to poll.
    service_->Set(c.answer, "");
    auto r = Post("/api/link/start");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, std::string(c.failure) + "\n");
    EXPECT_TRUE(Logged(std::string("link start failed: ") + c.failure));
    // One bad answer must not take the server down with it.
    EXPECT_EQ(testing::Send(port_, "GET", "/api/status").status, 200);
  }
  // Link poll: logged and retried like a network failure.
  service_->Set(R"({"code": "HELD-2", "link_url": "u", "expires_in": 600})",
                R"({"status": "linked", "device_id": 1e400, "user_name": "x"})");
  // Released before the start, so the polls of this code are answered at once.
  service_->Release();
  ASSERT_EQ(Post("/api/link/start").status, 200);
  // The lines are searched in parts, because the byte position is of no interest here.
  EXPECT_TRUE(Logged("link poll: invalid JSON at byte "));
  EXPECT_TRUE(Logged("number overflow"));
  EXPECT_TRUE(Logged("(retrying)"));
  EXPECT_EQ(cfg_->Token(), "");
  EXPECT_EQ(testing::Send(port_, "GET", "/api/status").status, 200);
}

TEST_F(HeldServiceTest, AHandlerThatThrowsAnswers500AndTheAgentGoesOn) {
  // The exception starts in the transport and passes through the link handler, so it tests what
  // the server does with a fault that no handler expects.
  service_->throw_on_start = true;
  auto r = Post("/api/link/start");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error\n");
  // The cause goes to the log with method and path, while the page is told no more than "internal
  // error".
  EXPECT_TRUE(Logged("control page: internal error answering POST /api/link/start: transport exploded"));
  // Nothing was left half done: the next request mints its own code.
  service_->throw_on_start = false;
  // A start that was left marked as under way by the exception would show up here as a missing or
  // failed answer.
  auto again = Post("/api/link/start");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(testing::Send(port_, "GET", "/api/log").status, 200);
}

TEST_F(ServerTest, HostileRequestsGetTheirAnswersAndTheNextRequestIsServed) {
  Build("http://127.0.0.1:9");
  Start();
  // Numbers beyond a double's range in several forms: either sign, a huge exponent, inside an
  // array, and written out as 100,000 digits.
  const std::string overflows[] = {"1e400", "-1e400", "1e999999", "[1e400]", std::string(100'000, '9')};
  // The number sits once in a member the route needs and once in "x", which it does not know. The
  // answer is the same ordinary refusal for both.
  const struct {
    std::string path;
    std::string member;  // where the number goes
    std::string answer;
  } routes[] = {
      {"/api/roots/toggle", "enabled", "bad request: need path and enabled\n"},
      {"/api/roots/toggle", "x", "bad request: need path and enabled\n"},
      {"/api/share", "pool_id", "bad request\n"},
      {"/api/share", "x", "bad request\n"},
  };
  for (const auto& route : routes) {
    for (const std::string& number : overflows) {
      // Shortened so that the 100,000 digits do not flood the message of a failed check.
      SCOPED_TRACE(route.path + " " + route.member + " " + number.substr(0, 12));
      auto r = Post(route.path, "{\"path\": \"p\", \"" + route.member + "\": " + number + "}");
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, route.answer);
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(testing::Send(port_, "GET", "/api/pools").body, "[]\n") << "the next request is served";
    }
  }
  // A route that reads no body answers as always.
  EXPECT_EQ(Post("/api/sync", "{\"x\": 1e400}").body, "{\"ok\":true}\n");

  // 70,000 keys: answered (the speed is measured in bench/hostile_body.sh).
  std::string keys = "{";
  // The keys all differ, so the parser has to keep each one. The pool_id of 0 at the end makes the
  // request a bad one even after a complete parse.
  for (int i = 0; i < 70'000; ++i) keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  keys += "\"pool_id\":0}";
  auto many = Post("/api/share", keys);
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(many.body, "bad request\n");

  // The checks that need no body answer before it is read, whatever its size.
  const std::string big(2 << 20, '{');
  // The big body is 2,097,152 opening braces, which no route could accept. The foreign Host is
  // refused first, although the page's header is present.
  auto foreign = testing::Send(port_, "POST", "/api/share",
                               "Host: evil.example:" + std::to_string(port_) + "\r\nX-Requested-With: crv-agent\r\n", big);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "forbidden host\n");
  // The method is checked without the body as well, so the answer is the usual 405 and not a
  // complaint about the JSON.
  auto get = testing::Send(port_, "GET", "/api/share", "X-Requested-With: crv-agent\r\n", big);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST only\n");
  // A reading route has no use for a body and answers as it does without one.
  auto unguarded = testing::Send(port_, "GET", "/api/pools", "", big);
  EXPECT_EQ(unguarded.status, 200);
  EXPECT_EQ(unguarded.body, "[]\n");
  // This request passes the Host, method and header checks, so here the body itself is what gets
  // refused.
  auto too_large = Post("/api/share", big);
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.body, "bad request\n");

  // The first Host is the right one, but two of them leave open which counts, so the request is
  // refused instead of picking one.
  auto hosts = testing::Send(port_, "GET", "/api/pools",
                             "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nHost: evil.example\r\n");
  EXPECT_EQ(hosts.status, 400);
  EXPECT_EQ(hosts.body, "too many Host headers\n");
  EXPECT_EQ(testing::Send(port_, "GET", "/api/pools").body, "[]\n");
}

}  // namespace
}  // namespace crv::ui
