#include "ui/http_server.h"

#include <gtest/gtest.h>

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "testing/raw_http.h"

namespace crv::ui {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Echoes what the server handed over: method, path, the body when the request is a POST to
// "/read" (limited to 8 bytes), and "boom" throws.
void Echo(const HttpRequest& req, HttpResponse& res) {
  if (req.path == "/boom") throw std::runtime_error("boom");
  std::string text = req.method + " " + req.path;
  if (req.path == "/read") {
    req.LimitBody(8);
    auto body = req.Body();
    text += body ? " [" + *body + "]" : " (" + body.error().text() + ")";
  }
  res.Set("Content-Type", "text/plain");
  res.body = text;
}

std::string Answer(int status, const std::string& reason, const std::string& body, bool keep,
                   const std::string& type = "text/plain") {
  // The server's own plain-text answers carry "nosniff"; the echo sets only the type.
  const bool own = type != "text/plain";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\n" + (own ? "X-Content-Type-Options: nosniff\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" +
         (keep ? "" : "Connection: close\r\n") + "\r\n";
}

TEST(ServeBytesTest, Framing) {
  const std::string plain = "text/plain; charset=utf-8";
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"one request, then the client closes", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n",
       Answer(200, "OK", "GET /a", true) + "GET /a"},
      {"pipelined", "GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       Answer(200, "OK", "GET /a", true) + "GET /a" + Answer(200, "OK", "POST /b", false) + "POST /b"},
      {"HEAD has no body, and the next answer follows directly",
       "HEAD /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
       Answer(200, "OK", "HEAD /a", true) + Answer(200, "OK", "GET /b", true) + "GET /b"},
      {"two Host headers", "GET /a HTTP/1.1\r\nHost: 127.0.0.1:1\r\nHost: evil.example\r\n\r\n",
       Answer(400, "Bad Request", "too many Host headers\n", false, plain) + "too many Host headers\n"},
      {"the body read within its limit", "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd",
       Answer(200, "OK", "POST /read [abcd]", true) + "POST /read [abcd]"},
      {"a chunked body", "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       Answer(200, "OK", "POST /read [abc]", true) + "POST /read [abc]"},
      {"a declared body over the limit is not read, and the connection closes",
       "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n123456789GET /x HTTP/1.1\r\n\r\n",
       Answer(200, "OK", "POST /read (http: request body too large)", false) + "POST /read (http: request body too large)"},
      {"a chunked body over the limit",
       "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n",
       Answer(200, "OK", "POST /read (http: request body too large)", false) + "POST /read (http: request body too large)"},
      {"a small unread body is read away and the connection kept",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyzGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
       Answer(200, "OK", "POST /a", true) + "POST /a" + Answer(200, "OK", "GET /b", true) + "GET /b"},
      {"a large unread body closes the connection after the answer",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\nxyz",
       Answer(200, "OK", "POST /a", false) + "POST /a"},
      {"a handler that throws", "GET /boom HTTP/1.1\r\nHost: h\r\n\r\n",
       Answer(500, "Internal Server Error", "internal error\n", true, plain) + "internal error\n"},
      {"malformed", "GET\r\n\r\n", Answer(400, "Bad Request", "400 Bad Request\n", false, plain) + "400 Bad Request\n"},
      {"nothing at all", "", ""},
  };
  std::vector<std::string> reports;
  HttpServerOptions options;
  options.report = [&](const std::string& what) { reports.push_back(what); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServeBytes(c.in, Echo, options), c.out);
  }
  EXPECT_EQ(reports, std::vector<std::string>{"internal error answering GET /boom: boom"});
}

// A real server on a free loopback port with the echo handler and a few more routes.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpServerOptions options = {}) {
    auto server = HttpServer::Listen("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    port_ = server_->port();
    options.report = [this](const std::string& what) {
      std::lock_guard lock(mu_);
      reports_.push_back(what);
    };
    serving_ = std::thread([this, options] {
      static_cast<void>(server_->Serve([this](const HttpRequest& req, HttpResponse& res) { Handle(req, res); },
                                       options));
    });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }

  void Handle(const HttpRequest& req, HttpResponse& res) {
    if (req.path == "/wait") {
      // Waits until the request's stop fires: the client went away or the server closes.
      {
        std::lock_guard lock(mu_);
        ++waiting_;
      }
      cv_.notify_all();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, req.stop, [] { return false; });
      {
        std::lock_guard done(mu_);
        ++stopped_;
      }
      cv_.notify_all();
      res.abandon = true;
      return;
    }
    Echo(req, res);
  }

  // Waits (bounded, as a guard against a hang) until `done` holds.
  template <class Pred>
  bool WaitFor(Pred done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, done);
  }

  // Sends bytes on a new connection and reads until the server closes it.
  std::string Exchange(const std::string& bytes) {
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
    if (ec) return "<no connection>";
    asio::write(socket, asio::buffer(bytes), ec);
    std::string out;
    char buf[4096];
    for (;;) {
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) return out;
    }
  }

  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
  int waiting_ = 0;
  int stopped_ = 0;
};

TEST_F(HttpServerTest, HeadAnswersCarryNoBodyOnAKeptConnection) {
  Start();
  const std::string out = Exchange("HEAD /a HTTP/1.1\r\n" + Host() + "\r\nGET /b HTTP/1.1\r\n" + Host() +
                                   "Connection: close\r\n\r\n");
  EXPECT_EQ(out, Answer(200, "OK", "HEAD /a", true) + Answer(200, "OK", "GET /b", false) + "GET /b");
}

TEST_F(HttpServerTest, ABodyIsReadOnlyWhenTheHandlerAsks) {
  Start();
  // The answer comes before the client has sent its body, and the client can read it while it
  // still sends (the server does not reset the connection under it).
  const std::string big(2 << 20, 'x');
  auto r = testing::Send(port_, "POST", "/a", "", big);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /a");
  EXPECT_EQ(r.Header("connection"), "close");
  auto read = testing::Send(port_, "POST", "/read", "", "12345678");
  EXPECT_EQ(read.body, "POST /read [12345678]");
  auto over = testing::Send(port_, "POST", "/read", "", big);
  EXPECT_EQ(over.body, "POST /read (http: request body too large)");
  // A client that waits for "100 Continue" gets it when the body is wanted.
  const std::string expect = Exchange("POST /read HTTP/1.1\r\n" + Host() +
                                      "Expect: 100-continue\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(expect, "HTTP/1.1 100 Continue\r\n\r\n" + Answer(200, "OK", "POST /read [abc]", false) +
                        "POST /read [abc]");
}

TEST_F(HttpServerTest, AThrowingHandlerAnswers500AndTheServerGoesOn) {
  Start();
  auto r = testing::Send(port_, "GET", "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error\n");
  EXPECT_EQ(testing::Send(port_, "GET", "/next").body, "GET /next");
  std::lock_guard lock(mu_);
  EXPECT_EQ(reports_, std::vector<std::string>{"internal error answering GET /boom: boom"});
}

TEST_F(HttpServerTest, TwoHostHeadersAreABadRequest) {
  Start();
  auto r = testing::Send(port_, "GET", "/a", Host() + "Host: evil.example\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "too many Host headers\n");
}

TEST_F(HttpServerTest, AThreadThatCannotStartCostsOneConnectionOrRequest) {
  // The first thread asked for (the first connection's) and the third (the second
  // connection's handler) cannot start.
  std::atomic<int> asked{0};
  HttpServerOptions options;
  options.spawn = [&](std::function<void()> fn) {
    const int n = ++asked;
    if (n == 1 || n == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  };
  Start(options);
  EXPECT_EQ(testing::Send(port_, "GET", "/a").status, 0) << "the connection is closed unanswered";
  auto busy = testing::Send(port_, "GET", "/b");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "server busy\n");
  EXPECT_EQ(testing::Send(port_, "GET", "/c").body, "GET /c");
  std::lock_guard lock(mu_);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0].rfind("no thread for a connection: start a thread: ", 0), 0u) << reports_[0];
  EXPECT_EQ(reports_[1].rfind("no thread for a request: ", 0), 0u) << reports_[1];
}

TEST_F(HttpServerTest, QuickRequestsAreAnsweredOnTheirConnectionsThread) {
  std::atomic<int> started{0};
  HttpServerOptions options;
  options.spawn = [&](std::function<void()> fn) {
    ++started;
    return std::thread(std::move(fn));
  };
  options.quick = [](const HttpRequest& req) { return req.path != "/slow"; };
  Start(options);
  const std::string out = Exchange("GET /a HTTP/1.1\r\n" + Host() + "\r\nGET /b HTTP/1.1\r\n" + Host() +
                                   "\r\nGET /slow HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n");
  EXPECT_EQ(out, Answer(200, "OK", "GET /a", true) + "GET /a" + Answer(200, "OK", "GET /b", true) +
                     "GET /b" + Answer(200, "OK", "GET /slow", false) + "GET /slow");
  EXPECT_EQ(started, 2) << "one thread for the connection and one for the request that is not quick";
  // A quick handler that throws is answered as any other.
  auto boom = testing::Send(port_, "GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "internal error\n");
  EXPECT_EQ(testing::Send(port_, "GET", "/next").body, "GET /next");
}

TEST_F(HttpServerTest, AClientThatGoesAwayStopsItsRequest) {
  Start();
  {
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    asio::write(socket, asio::buffer("POST /wait HTTP/1.1\r\n" + Host() + "Content-Length: 0\r\n\r\n"));
    ASSERT_TRUE(WaitFor([&] { return waiting_ == 1; }));
  }  // the client closes
  EXPECT_TRUE(WaitFor([&] { return stopped_ == 1; }));
}

TEST_F(HttpServerTest, CloseStopsEveryRequestAndJoinsEveryConnection) {
  Start();
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([this] { testing::Send(port_, "GET", "/wait"); });
  }
  ASSERT_TRUE(WaitFor([&] { return waiting_ == 3; }));
  server_->Close();
  serving_.join();  // Serve returns only after every connection's thread has ended
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(stopped_, 3);
  }
  for (auto& c : clients) c.join();
}

TEST(HttpServerLifeTest, ServersThatServeAndCloseAgainAndAgainEveryTimeEnd) {
  // Each round takes the paths on which an accepted socket is let go: a connection that gets
  // no thread, a served one, and the accept still waiting when the server closes. A socket
  // that outlived its I/O context there hung the accept loop now and then under Wine (the
  // Windows suite runs on a heap that spoils freed memory, where it fails every time); each
  // end is waited for with a bound.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto listening = HttpServer::Listen("127.0.0.1", 0);
    ASSERT_TRUE(listening) << listening.error().text();
    std::unique_ptr<HttpServer> server = std::move(*listening);
    const int port = server->port();
    std::atomic<int> asked{0};
    HttpServerOptions options;
    options.spawn = [&](std::function<void()> fn) {
      if (++asked == 1)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(fn));
    };
    std::promise<void> ended;
    std::thread serving([&] {
      static_cast<void>(server->Serve(Echo, options));
      ended.set_value();
    });
    EXPECT_EQ(testing::Send(port, "GET", "/a").status, 0) << "the connection is closed unanswered";
    EXPECT_EQ(testing::Send(port, "GET", "/b").body, "GET /b");
    server->Close();
    if (ended.get_future().wait_for(30s) != std::future_status::ready) {
      // The serving thread cannot be joined; ending here gives the reason instead of a
      // timeout of the whole suite.
      std::fprintf(stderr, "round %d: the server did not end within 30 s of Close\n", round);
      std::_Exit(1);
    }
    serving.join();
  }
}

}  // namespace
}  // namespace crv::ui
