#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/path.h"
#include "platform/host.h"
#include "platform/http.h"

// The transport's certificate checks, against three TLS servers on loopback that
// scripts/with-test-tls.sh makes for one run (CTest's test "tls", in each build), in a mount
// namespace whose system CA store also trusts the run's throwaway test CA. Without the script
// the test skips, and fails when CRV_REQUIRE_TLS is 1.

namespace crv::platform {
namespace {

using namespace std::chrono_literals;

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
  const std::optional<std::string> page = GetEnv("CRV_TLS_PAGE");
  bool missing = !page || page->empty();
  for (const auto& c : cases) missing = missing || GetEnv(c.variable).value_or("").empty();
  if (missing) {
    if (GetEnv("CRV_REQUIRE_TLS") == "1") {
      FAIL() << "CRV_REQUIRE_TLS=1 but CRV_TLS_PAGE or a CRV_TLS_*_URL is not set";
    }
    GTEST_SKIP() << "no test TLS servers (CTest's test tls runs this under "
                    "scripts/with-test-tls.sh)";
  }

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
      EXPECT_EQ(sink.body, *page + "\n");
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

// A redirect from https to plain http would repeat the request, its token and body, in the
// clear: refused before any connection to the plain address (where nothing answers, so a
// followed redirect would fail otherwise).
TEST(HttpTlsTest, ARedirectFromHttpsToPlainHttpIsRefused) {
  const std::string url = GetEnv("CRV_TLS_TO_PLAIN_URL").value_or("");
  if (url.empty()) {
    if (GetEnv("CRV_REQUIRE_TLS") == "1") FAIL() << "CRV_REQUIRE_TLS=1 but CRV_TLS_TO_PLAIN_URL is not set";
    GTEST_SKIP() << "no test TLS servers (CTest's test tls runs this under "
                    "scripts/with-test-tls.sh)";
  }
  Keep sink;
  auto r = NewHttpClient(30s, 30s)->Send({"GET", url, {{"Authorization", "Bearer secret"}}, {}},
                                         sink, std::stop_token());
  ASSERT_FALSE(r) << "followed to plain http; the last answer was " << r->status;
  EXPECT_EQ(r.error().text(),
            "GET " + url + ": refused a redirect from https to plain http (http://127.0.0.1:9/landing)");
  EXPECT_EQ(sink.body, "");
}

}  // namespace
}  // namespace crv::platform
