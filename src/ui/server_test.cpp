#include "ui/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/devservice.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"
#include "ui/page.h"

namespace crv::ui {
namespace {

using namespace std::chrono_literals;

int FreePort() {
  auto probe = HttpServer::Listen("127.0.0.1", 0);
  return probe ? (*probe)->port() : 0;
}

// The whole chain start-up builds (settings, log, state, client, engine, server) in a
// temporary agent directory, with the server listening on a free port.
class ServerTest : public ::testing::Test {
 protected:
  void Build(const std::string& service_url) {
    port_ = FreePort();
    dir_.WriteFile("config.json", "{\"server_url\": \"" + service_url +
                                      "\", \"ui_port\": " + std::to_string(port_) + "}");
    auto cfg = config::Config::Load();
    ASSERT_TRUE(cfg) << cfg.error().text();
    cfg_ = std::move(*cfg);
    log_ = sync::Log::NewLog(dir_.path());
    auto st = state::State::Load(dir_.path());
    ASSERT_TRUE(st);
    st_ = std::move(*st);
    client_ = api::Client::New(service_url, [this] { return cfg_->Token(); }, "0.1.11");
    engine_ = sync::Engine::New(*cfg_, *st_, *client_, platform::RealFileSystem(), *log_, "0.1.11");
    server_ = std::make_unique<Server>(*engine_, "0.1.11", [this] { ++quits_; });
  }
  void Start() {
    serving_ = std::thread([this] { listened_ = server_->Listen(run_.get_token()); });
    ASSERT_TRUE(testing::Send(port_, "GET", "/api/log").status == 200 || WaitServing());
  }
  bool WaitServing() {
    for (int i = 0; i < 200; ++i) {
      if (testing::Send(port_, "GET", "/api/log").status == 200) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  void TearDown() override {
    run_.request_stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }
  testing::RawResponse Post(const std::string& path, const std::string& body = "") {
    return testing::Send(port_, "POST", path, "X-Requested-With: crv-agent\r\n", body);
  }

  testing::TempDir dir_;
  testing::ScopedEnv agent_dir_{"CRV_AGENT_DIR", dir_.path().c_str()};
  testing::ScopedEnv saved_games_{"CRV_SAVED_GAMES", dir_.Join("Saved Games").c_str()};
  // The sealing key of a linked PC goes into the test's folder, not the user's home.
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", dir_.Join("data-home").c_str()};
  int port_ = 0;
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<sync::Log> log_;
  std::unique_ptr<state::State> st_;
  std::unique_ptr<api::Client> client_;
  std::unique_ptr<sync::Engine> engine_;
  std::unique_ptr<Server> server_;
  std::atomic<int> quits_{0};
  std::stop_source run_;
  std::thread serving_;
  Result<> listened_;
};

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
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    auto page = testing::Send(port_, method, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, Page());
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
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
  for (int i = 0; i < 100 && quits_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(quits_, 1);
}

TEST_F(ServerTest, FoldersLocalLiveriesAndShares) {
  Build("http://127.0.0.1:9");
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
  EXPECT_TRUE((*local)["pools"].is_null()) << "no sync answer yet";
  EXPECT_EQ((*local)["shares"], base::Json::array());
  EXPECT_EQ((*local)["conflicts"], base::Json::array());
  ASSERT_EQ((*local)["liveries"].size(), 1u);
  EXPECT_EQ((*local)["liveries"][0]["name"], "My Skin");
  EXPECT_EQ((*local)["liveries"][0]["managed"], false);
  EXPECT_EQ((*local)["liveries"][0]["managed_pool"], 0);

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
  EXPECT_EQ(cfg_->Dirs().second, std::vector<std::string>{root}) << "the folder's own path";
  EXPECT_NE(log_->Tail(1)[0].find("DCS folder " + root + " switched off (left as it is)"), std::string::npos);
  EXPECT_EQ(testing::Send(port_, "GET", "/api/local").body.find("My Skin"), std::string::npos)
      << "a folder switched off is not scanned";
  ASSERT_EQ(Post("/api/roots/toggle", base::Json::object({{"path", root}, {"enabled", true}}).dump()).status, 200);

  // Sharing: only an unmanaged local livery folder; removing needs no folder.
  const std::string add = base::Json::object({{"action", "add"}, {"pool_id", 5}, {"aircraft", "f-16c_50"},
                                              {"name", "MY SKIN"}, {"path", skin + "/."}}).dump();
  EXPECT_EQ(Post("/api/share", add).body, "{\"ok\":true}\n");
  const std::string elsewhere = base::Json::object({{"action", "Remove"}, {"pool_id", 5}, {"aircraft", "F-16C_50"},
                                                    {"name", "My Skin"}, {"path", dir_.Join("nowhere")}}).dump();
  EXPECT_EQ(Post("/api/share", elsewhere).body, "not a local livery folder (or it is managed by a pool)\n")
      << "\"Remove\" with a capital R adds";
  EXPECT_EQ(Post("/api/share", "{\"pool_id\": 0, \"aircraft\": \"a\", \"name\": \"b\"}").body, "bad request\n");
  local = base::ParseJson(testing::Send(port_, "GET", "/api/local").body);
  ASSERT_EQ((*local)["shares"].size(), 1u);
  EXPECT_EQ((*local)["shares"][0], base::Json::parse("{\"aircraft\":\"f-16c_50\",\"error\":\"\",\"name\":\"MY SKIN\","
                                                     "\"path\":" + base::Json(skin + "/.").dump() +
                                                     ",\"pool_id\":5,\"published\":false,\"uploading\":false}"));
  const std::string remove = base::Json::object({{"action", "remove"}, {"pool_id", 5}, {"aircraft", "F-16C_50"},
                                                 {"name", "my skin"}}).dump();
  EXPECT_EQ(Post("/api/share", remove).body, "{\"ok\":true}\n");
  EXPECT_NE(dir_.ReadFile("state.json").find("\"shares\": []"), std::string::npos) << dir_.ReadFile("state.json");
}

TEST_F(ServerTest, CancellingTheRunContextClosesTheServer) {
  Build("http://127.0.0.1:9");
  Start();
  run_.request_stop();
  serving_.join();
  EXPECT_FALSE(listened_);
  EXPECT_EQ(testing::Send(port_, "GET", "/api/log").status, 0) << "nothing answers any more";
}

TEST_F(ServerTest, BindRetriesWhileThePortIsReleased) {
  Build("http://127.0.0.1:9");
  auto holder = HttpServer::Listen("127.0.0.1", port_);
  ASSERT_TRUE(holder) << holder.error().text();
  std::thread release([&] {
    std::this_thread::sleep_for(1500ms);
    holder->reset();
  });
  Start();
  release.join();
  EXPECT_EQ(testing::Send(port_, "GET", "/api/pools").status, 200);
}

TEST_F(ServerTest, BindGivesUpAfterTenSecondsOfATakenPort) {
  Build("http://127.0.0.1:9");
  auto holder = HttpServer::Listen("127.0.0.1", port_);
  ASSERT_TRUE(holder);
  const auto start = std::chrono::steady_clock::now();
  auto r = server_->Listen(run_.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(addrInUse(r.error())) << r.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
}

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
  EXPECT_EQ(a->first.size(), 43u);
  EXPECT_EQ(a->first.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(a->second.size(), 64u);
  EXPECT_EQ(a->second.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->first, b->first);
}

// Linking against the development service.
class LinkingTest : public ServerTest {
 protected:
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
  ASSERT_TRUE(service_->ClearRequests());
  testing::RawResponse a, b;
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
  for (int i = 0; i < 100 && cfg_->Token().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cfg_->Token().size(), 43u);
  auto linked = base::ParseJson(Post("/api/link/status").body);
  EXPECT_EQ((*linked)["linked"], true);
  EXPECT_EQ((*linked)["code"], "") << "no code in flight any more";
  EXPECT_EQ((*linked)["expires"], "0001-01-01T00:00:00Z");
  const auto lines = log_->Tail(10);
  EXPECT_NE(lines.back().find("linked to account linker-"), std::string::npos) << lines.back();
}

TEST_F(LinkingTest, UnlinkWhileACodeWaitsDiscardsALateLink) {
  auto started = base::ParseJson(Post("/api/link/start").body);
  ASSERT_TRUE(started && started->contains("code"));
  EXPECT_EQ(Post("/api/unlink").body, "{\"ok\":true}\n");
  ASSERT_TRUE(service_->ApproveLink((*started)["code"], account_));
  std::this_thread::sleep_for(4s);  // more than one poll interval
  EXPECT_EQ(cfg_->Token(), "");
  auto status = base::ParseJson(Post("/api/link/status").body);
  EXPECT_EQ((*status)["linked"], false);
  EXPECT_EQ((*status)["code"], "");
}

TEST_F(LinkingTest, RefusedCodeEndsThePoll) {
  auto started = base::ParseJson(Post("/api/link/start").body);
  ASSERT_TRUE(started && started->contains("code"));
  const std::string code = (*started)["code"];
  ASSERT_TRUE(service_->RefuseLink(code));
  bool logged = false;
  for (int i = 0; i < 80 && !logged; ++i) {
    std::this_thread::sleep_for(100ms);
    for (const auto& line : log_->Tail(20)) logged |= line.find("link code " + code + " rejected: HTTP 403") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  auto status = base::ParseJson(Post("/api/link/status").body);
  EXPECT_EQ((*status)["code"], "");
}

TEST_F(LinkingTest, ServiceFailureIsABadGateway) {
  ASSERT_TRUE(service_->AddFault({{"kind", "status"}, {"path_prefix", "/api/v1/agent/link/start"}, {"status", 503}}));
  auto r = Post("/api/link/start");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("HTTP 503"), std::string::npos) << r.body;
  EXPECT_EQ(Post("/api/link/start").status, 200) << "the next request starts afresh";
}

}  // namespace
}  // namespace crv::ui
