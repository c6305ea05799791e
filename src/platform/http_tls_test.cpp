#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "platform/host.h"
#include "platform/http.h"
#include "testing/http_fixture.h"

// The transport over TLS: its certificate checks and the redirects it follows, against TLS
// servers on loopback that scripts/with-test-tls.sh makes for one run (CTest's test "tls", in
// each build), in namespaces whose loopback is the run's own and whose system CA store also
// trusts the run's throwaway test CA. Without the script the tests skip, and fail when
// CRV_REQUIRE_TLS is 1.

namespace crv::platform {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::HttpFixture;
using testing::RawReply;
using testing::RawRequest;

// The names among `variables` that are unset or empty, separated by spaces.
std::string Missing(std::initializer_list<const char*> variables) {
  std::string out;
  for (const char* v : variables) {
    if (GetEnv(v).value_or("").empty()) out += (out.empty() ? "" : " ") + std::string(v);
  }
  return out;
}

// Use at the start of a test body: skips the test when a variable that with-test-tls.sh sets is
// missing, and fails it instead when CRV_REQUIRE_TLS is 1.
#define CRV_NEED_TEST_TLS(...)                                                            \
  do {                                                                                    \
    if (const std::string crv_missing_ = Missing({__VA_ARGS__}); !crv_missing_.empty()) { \
      if (GetEnv("CRV_REQUIRE_TLS") == "1") {                                             \
        FAIL() << "CRV_REQUIRE_TLS=1 but not set: " << crv_missing_;                      \
      }                                                                                   \
      GTEST_SKIP() << "no test TLS servers (CTest's test tls runs this under "            \
                      "scripts/with-test-tls.sh)";                                        \
    }                                                                                     \
  } while (0)

bool IsWindows() { return base::path::kSeparator == '\\'; }

class Keep final : public HttpBodySink {
 public:
  Result<> OnHead(const HttpHead&) override { return {}; }
  Result<bool> OnBody(std::string_view bytes) override {
    body.append(bytes);
    return true;
  }
  std::string body;
};

// libcurl's code for a certificate it refused (CURLE_PEER_FAILED_VERIFICATION).
constexpr long kCurlPeerFailedVerification = 60;
// WinHTTP's codes for a refused certificate: Windows says ERROR_WINHTTP_SECURE_FAILURE (12175)
// and tells which check failed only to a status callback; Wine says
// ERROR_WINHTTP_SECURE_CHANNEL_ERROR (12157) for every refusal.
constexpr long kWinHttpSecureFailure = 12175;
constexpr long kWinHttpSecureChannelError = 12157;

TEST(HttpTlsTest, TrustsOnlyACertificateForTheHostFromATrustedIssuer) {
  const struct {
    const char* what;
    const char* variable;  // holds the server's URL
    bool trusted;
    // The problem as libcurl names it; WinHTTP's text does not say which check failed.
    const char* problem;
  } cases[] = {
      // The control: the refusals below prove the checks only if the same TLS stack accepts
      // a certificate that passes them.
      {"this host, trusted issuer", "CRV_TLS_TRUSTED_URL", true, ""},
      {"this host, self-signed", "CRV_TLS_SELF_SIGNED_URL", false, "self-signed certificate"},
      {"another host, trusted issuer", "CRV_TLS_OTHER_HOST_URL", false,
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  CRV_NEED_TEST_TLS("CRV_TLS_PAGE", "CRV_TLS_TRUSTED_URL", "CRV_TLS_SELF_SIGNED_URL",
                    "CRV_TLS_OTHER_HOST_URL");
  const std::string page = *GetEnv("CRV_TLS_PAGE");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = *GetEnv(c.variable);
    Keep sink;
    auto r = NewHttpClient(30s, 30s)->Send({"GET", url, {}, {}}, sink, std::stop_token());
    if (c.trusted) {
      if (!r) {
        ADD_FAILURE() << "the certificate must be accepted: " << r.error().text();
        continue;
      }
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(sink.body, page + "\n");
      continue;
    }
    if (r) {
      ADD_FAILURE() << "the certificate must be refused; the server answered " << r->status;
      continue;
    }
    const std::string& text = r.error().text();
    RecordProperty(c.variable, text);
    EXPECT_FALSE(r.error().Is(kCancelled));
    EXPECT_TRUE(text.starts_with("GET " + url + ": ")) << text;
    EXPECT_EQ(sink.body, "");
    if (IsWindows()) {
      EXPECT_TRUE(r.error().code() == kWinHttpSecureFailure ||
                  r.error().code() == kWinHttpSecureChannelError)
          << r.error().code() << ": " << text;
    } else {
      EXPECT_EQ(r.error().code(), kCurlPeerFailedVerification) << text;
      EXPECT_NE(text.find(c.problem), std::string::npos) << text;
    }
  }
}

// What a redirect over https carries on, seen where it lands: two listeners of the test's own
// behind the script's TLS relays, two origins that differ by port. The bearer token goes on only
// within the first request's origin, other headers everywhere; a 303 after a POST goes on as a
// GET without body, a 307 repeats the POST and its body. A redirect to plain http would repeat
// the request, its token and body, in the clear: it is refused before anything is sent there.
TEST(HttpTlsTest, ARedirectOverHttpsTakesTheTokenOnlyWithinItsOriginAndNeverToPlainHttp) {
  CRV_NEED_TEST_TLS("CRV_TLS_RELAY_URL", "CRV_TLS_RELAY_TO_PORT", "CRV_TLS_OTHER_RELAY_URL",
                    "CRV_TLS_OTHER_RELAY_TO_PORT");
  const std::string first = *GetEnv("CRV_TLS_RELAY_URL");
  const std::string other = *GetEnv("CRV_TLS_OTHER_RELAY_URL");
  const int first_port = std::stoi(*GetEnv("CRV_TLS_RELAY_TO_PORT"));
  const int other_port = std::stoi(*GetEnv("CRV_TLS_OTHER_RELAY_TO_PORT"));
  // The first relay's own listener, reached without TLS: it would see a followed redirect.
  const std::string plain = "http://127.0.0.1:" + std::to_string(first_port);

  enum Lands { kOnFirst, kOnOther, kRefused };
  const struct {
    const char* name;
    const char* method;
    const char* hop;  // the target that the first origin answers with the redirect
    int status;
    std::string location;
    Lands lands;
    const char* method_arriving;  // with the body when it is still a POST
    bool authorization_arrives;
  } cases[] = {
      {"same origin", "GET", "/same", 302, "/landing", kOnFirst, "GET", true},
      {"another origin", "GET", "/other", 302, other + "/landing", kOnOther, "GET", false},
      {"303 after a POST goes on as a GET", "POST", "/see-other", 303, "/landing", kOnFirst, "GET",
       true},
      {"307 after a POST repeats it", "POST", "/again", 307, first + "/landing", kOnFirst, "POST",
       true},
      {"307 after a POST, to another origin", "POST", "/again-other", 307, other + "/landing",
       kOnOther, "POST", false},
      {"to plain http", "GET", "/plain", 302, plain + "/landing", kRefused, "", false},
      {"307 after a POST, to plain http", "POST", "/again-plain", 307, plain + "/landing", kRefused,
       "", false},
  };
  auto answer = [&cases](std::string landed) {
    return [&cases, landed](const RawRequest& req) {
      for (const auto& c : cases) {
        if (req.target == c.hop) {
          return RawReply{HttpAnswer(c.status, "Redirect", "", {"Location: " + c.location})};
        }
      }
      return RawReply{HttpAnswer(200, "OK", "landed on " + landed)};
    };
  };
  HttpFixture first_side(answer("the first origin"), first_port);
  HttpFixture other_side(answer("the other origin"), other_port);
  auto http = NewHttpClient(30s, 30s);
  const std::string body = "{\"a\":1}";

  auto check = [&](const auto& c) {
    const std::size_t first_seen = first_side.requests().size();
    const std::size_t other_seen = other_side.requests().size();
    HttpRequest req{
        c.method, first + c.hop, {{"Authorization", "Bearer secret-token"}, {"X-Trace", "t1"}}, {}};
    if (std::string_view(c.method) == "POST") req.body = body;
    Keep sink;
    auto head = http->Send(req, sink, std::stop_token());
    const std::vector<RawRequest> on_first = first_side.requests();
    const std::vector<RawRequest> on_other = other_side.requests();
    const std::vector<RawRequest> new_first(on_first.begin() + first_seen, on_first.end());
    const std::vector<RawRequest> new_other(on_other.begin() + other_seen, on_other.end());

    ASSERT_FALSE(new_first.empty()) << "the first request did not arrive";
    const RawRequest& hop = new_first.front();
    EXPECT_EQ(hop.method + " " + hop.target, std::string(c.method) + " " + c.hop);
    EXPECT_EQ(hop.Header("Authorization"), "Bearer secret-token");

    if (c.lands == kRefused) {
      EXPECT_EQ(new_first.size(), 1u)
          << "a request arrived in the clear at " << new_first.back().target;
      EXPECT_EQ(new_other.size(), 0u);
      ASSERT_FALSE(head) << "followed to plain http; the last answer was " << head->status;
      EXPECT_FALSE(head.error().Is(kCancelled));
      EXPECT_EQ(head.error().text(), c.method + (" " + req.url) +
                                         ": refused a redirect from https to plain http (" +
                                         c.location + ")");
      EXPECT_EQ(sink.body, "");
      return;
    }
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(sink.body,
              c.lands == kOnFirst ? "landed on the first origin" : "landed on the other origin");
    ASSERT_EQ(new_first.size(), c.lands == kOnFirst ? 2u : 1u);
    ASSERT_EQ(new_other.size(), c.lands == kOnOther ? 1u : 0u);
    const RawRequest& landing = c.lands == kOnFirst ? new_first.back() : new_other.back();
    EXPECT_EQ(landing.method + " " + landing.target, std::string(c.method_arriving) + " /landing");
    EXPECT_EQ(landing.Header("Authorization"),
              c.authorization_arrives ? "Bearer secret-token" : "<absent>");
    EXPECT_EQ(landing.Header("X-Trace"), "t1") << "other headers go on";
    const std::string body_arriving = std::string(c.method_arriving) == "POST" ? body : "";
    EXPECT_EQ(landing.body, body_arriving);
    // Read by its Content-Length: a body sent any other way would not be seen above.
    EXPECT_EQ(landing.Header("Content-Length", "0"), std::to_string(body_arriving.size()));
    EXPECT_FALSE(landing.HasHeader("Transfer-Encoding"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
}  // namespace crv::platform
