// A bearer token stays with its server when the service redirects: a redirect to another
// origin (host, port or scheme) drops the Authorization header, one to the same origin keeps
// it. The first hop is the development service's /redirect route, the second a listener of the
// test's own.

#include <gtest/gtest.h>

#include <string>

#include "platform/http.h"
#include "testing/devservice.h"
#include "testing/http_fixture.h"

namespace crv::platform {
namespace {

using testing::HttpAnswer;
using testing::HttpFixture;
using testing::RawReply;
using testing::RawRequest;

// Lets the head pass and gathers the body. Returning true from OnBody asks for the rest of the
// answer, so the test can compare the whole text.
class Collect final : public HttpBodySink {
 public:
  Result<> OnHead(const HttpHead&) override { return {}; }
  Result<bool> OnBody(std::string_view bytes) override {
    body.append(bytes);
    return true;
  }
  std::string body;
};

// Percent-encodes a URL so that it travels as one query value: ':' is 0x3A and becomes "%3A", '/'
// becomes "%2F". Unescaped, a '&' or '#' in it would end the value early.
std::string QueryEscape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: std::isalnum is undefined for negative values, and c >> 4
  // must stay within 0 to 15 to index kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TEST(HttpRedirectTest, AuthorizationDoesNotFollowARedirectToAnotherOrigin) {
  std::string service;
  CRV_NEED_DEVSERVICE(service);
  HttpFixture second([](const RawRequest& req) {
    // Only the same-origin case asks for /hop; its Location is a bare path, so the redirect stays
    // on this listener.
    if (req.target == "/hop") return RawReply{HttpAnswer(302, "Found", "", {"Location: /landing"})};
    return RawReply{HttpAnswer(200, "OK", "landed")};
  });
  const std::string other_host = "http://localhost:" + std::to_string(second.port());
  const struct {
    const char* name;
    std::string url;
    const char* method;
    const char* method_arriving;  // with the body when it is still a POST
    bool authorization_arrives;
  } cases[] = {
      {"service to another port", service + "/redirect?to=" + QueryEscape(second.url() + "/landing"),
       "GET", "GET", false},
      {"service to another port, 307 keeps the POST",
       service + "/redirect?status=307&to=" + QueryEscape(second.url() + "/landing"), "POST", "POST",
       false},
      {"service to another port, 303 goes on as a GET",
       service + "/redirect?status=303&to=" + QueryEscape(second.url() + "/landing"), "POST", "GET",
       false},
      {"service to another host name", service + "/redirect?to=" + QueryEscape(other_host + "/landing"),
       "GET", "GET", false},
      {"same origin", second.url() + "/hop", "GET", "GET", true},
  };
  auto http = NewHttpClient(std::chrono::seconds(60), std::chrono::seconds(60));
  // The listener serves all the cases, so its list of requests keeps growing. A case counts as
  // arrived when the list is longer than before: by one landing for a redirect from the service,
  // by /hop and /landing for the same-origin case.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req{c.method, c.url, {{"Authorization", "Bearer secret-token"}, {"X-Trace", "t1"}}, {}};
    const std::string body = "{\"a\":1}";
    if (std::string(c.method) == "POST") req.body = body;
    Collect sink;
    auto head = http->Send(req, sink, std::stop_token());
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(sink.body, "landed");

    const auto got = second.requests();
    ASSERT_GT(got.size(), seen);
    // The last request is the landing, also where /hop came just before it. It refers into `got`,
    // which must therefore stay alive.
    const RawRequest& landing = got.back();
    seen = got.size();
    EXPECT_EQ(landing.target, "/landing");
    EXPECT_EQ(landing.method, c.method_arriving);
    EXPECT_EQ(landing.Header("X-Trace"), "t1") << "other headers go on";
    EXPECT_EQ(landing.Header("Authorization"),
              c.authorization_arrives ? "Bearer secret-token" : "<absent>");
    // The expected body follows the method that arrives, not the one sent: a 303 turns the POST
    // into a GET and drops the body, a 307 keeps both.
    EXPECT_EQ(landing.body, std::string(c.method_arriving) == "POST" ? body : "");
  }
}

}  // namespace
}  // namespace crv::platform
