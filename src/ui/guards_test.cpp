/*
 * Sends raw requests over loopback to a running server and checks the status, headers and text
 * that come back. The fixture starts the server on its own thread for each test and routes
 * "/guarded" through the guard, everything else to an open handler, all behind the host check. The
 * guarded handler counts the requests it accepts, so a test can tell a refusal in front of the
 * handler from one that reached it.
 */
#include "ui/guards.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/raw_http.h"

namespace crv::ui {
namespace {

// A real server on a free loopback port whose routes are wrapped like the control API's: the
// host check around everything, the guard around "/guarded".
class GuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; the real number is read back below, because the
    // host check has to be built with it.
    auto server = HttpServer::Listen("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    port_ = server_->port();
    HttpHandler guarded = guard([this](const HttpRequest& req, HttpResponse& res) {
      // The body is decoded before the count goes up, so calls_ leaves out requests whose body
      // failed.
      auto body = decodeBody(req);
      if (!body) return httpError(res, 400, body.error().text());
      ++calls_;
      ok(res);
    });
    HttpHandler open = [](const HttpRequest& req, HttpResponse& res) {
      writeJSON(res, base::Json::array({req.method, "<&>"}));
    };
    HttpHandler router = [guarded, open](const HttpRequest& req, HttpResponse& res) {
      (req.path == "/guarded" ? guarded : open)(req, res);
    };
    // Serve keeps its thread busy until the server is closed, so it cannot run on the test's
    // thread.
    serving_ = std::thread([this, h = hostCheck(port_, router)] {
      static_cast<void>(server_->Serve(h, HttpServer::Options{}));
    });
  }
  // Close comes first because it is what lets Serve return; joining before it would wait forever.
  // The two checks cover a SetUp that stopped at its assertion, with no server and no thread.
  void TearDown() override {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }

  std::string HostLine(const std::string& host) const { return "Host: " + host + "\r\n"; }

  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
  // Atomic because the handler raises it away from the test's thread, which reads it.
  std::atomic<int> calls_{0};
};

TEST_F(GuardsTest, HostCheck) {
  const std::string p = std::to_string(port_);
  const struct {
    std::string host;
    int want;
  } cases[] = {
      {"127.0.0.1:" + p, 200}, {"localhost:" + p, 200},  {"LOCALHOST:" + p, 200},
      {"[::1]:" + p, 200},     {"localhost", 403},       {"127.0.0.1:1", 403},
      {"evil.example:" + p, 403}, {"127.0.0.1:" + p + ".evil", 403},
  };
  // The row with ".evil" after the port shows that the whole value is compared, not just its
  // beginning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = testing::Send(port_, "GET", "/x", HostLine(c.host));
    EXPECT_EQ(r.status, c.want);
    if (c.want == 403) {
      EXPECT_EQ(r.body, "forbidden host\n");
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
  }
  // A foreign host is refused before the guard runs.
  auto r = testing::Send(port_, "GET", "/guarded", HostLine("evil.example:" + p));
  // The guard would have answered this GET with "POST only", so the text shows which check spoke
  // first.
  EXPECT_EQ(r.body, "forbidden host\n");
  EXPECT_EQ(calls_, 0);
}

TEST_F(GuardsTest, Guard) {
  const std::string xrw = "X-Requested-With: crv-agent\r\n";
  const struct {
    const char* name;
    std::string method, headers;
    int want;
    std::string body;
  } cases[] = {
      {"page request", "POST", xrw, 200, "{\"ok\":true}\n"},
      {"loopback origin", "POST", xrw + "Origin: http://localhost:1234\r\n", 200, "{\"ok\":true}\n"},
      {"ipv6 origin", "POST", xrw + "Origin: http://[::1]:48600\r\n", 200, "{\"ok\":true}\n"},
      {"empty origin", "POST", xrw + "Origin: \r\n", 200, "{\"ok\":true}\n"},
      {"no header", "POST", "", 403, "forbidden\n"},
      {"wrong header", "POST", "X-Requested-With: XMLHttpRequest\r\n", 403, "forbidden\n"},
      {"header case", "POST", "X-Requested-With: CRV-AGENT\r\n", 403, "forbidden\n"},
      {"foreign origin", "POST", xrw + "Origin: https://evil.example\r\n", 403, "forbidden\n"},
      {"https loopback origin", "POST", xrw + "Origin: https://127.0.0.1:1\r\n", 403, "forbidden\n"},
      {"null origin", "POST", xrw + "Origin: null\r\n", 403, "forbidden\n"},
      {"GET", "GET", xrw, 405, "POST only\n"},
      {"lower-case post", "post", xrw, 405, "POST only\n"},
      {"PUT", "PUT", xrw, 405, "POST only\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::Send(port_, c.method, "/guarded", c.headers, "{}");
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.body, c.body);
    if (c.want == 405) {
      EXPECT_EQ(r.Header("allow"), "POST");
    }
  }
  // Four rows expect 200; the refused ones must not have reached the handler.
  EXPECT_EQ(calls_, 4);
}

TEST_F(GuardsTest, BodyOverOneMebibyteIsABadRequest) {
  const std::string xrw = "X-Requested-With: crv-agent\r\n";
  // Two quotes and the limit less two letters make exactly 1,048,576 bytes of valid JSON, the
  // longest body that passes.
  const std::string fits = "\"" + std::string(kGuardedBodyLimit - 2, 'a') + "\"";
  EXPECT_EQ(testing::Send(port_, "POST", "/guarded", xrw, fits).status, 200);
  // Two MiB of spaces: the read fails on size inside decodeBody, and the handler turns that into
  // the 400.
  auto r = testing::Send(port_, "POST", "/guarded", xrw, std::string(2 << 20, ' '));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(calls_, 1);
}

TEST_F(GuardsTest, JsonAnswersAreCompactEscapedAndNotCached) {
  auto r = testing::Send(port_, "GET", "/anything");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[\"GET\",\"\\u003c\\u0026\\u003e\"]\n");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("cache-control"), "no-store");
}

}  // namespace
}  // namespace crv::ui
