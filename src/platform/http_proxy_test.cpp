// A proxy that asks for credentials the agent cannot give (a name and password of its own)
// fails the request with a sentence that says so, not with a bare status. The proxy is a
// listener of the test's own, named the way each platform's users name one: the proxy
// variables for libcurl, the user's proxy settings for WinHTTP.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/http.h"
#include "testing/http_fixture.h"
#include "testing/kept_answer.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace crv::platform {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::HttpFixture;
using testing::KeptAnswer;
using testing::RawReply;
using testing::RawRequest;

// Points this process's requests at the proxy `address` ("127.0.0.1:port") while it lives.
class ProxyFor {
 public:
#ifdef _WIN32
  // The user's proxy settings, as Internet Options writes them.
  explicit ProxyFor(const std::string& address) {
    ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                      nullptr);
    const DWORD on = 1;
    ::RegSetValueExW(key_, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    const std::wstring server(address.begin(), address.end());
    ::RegSetValueExW(key_, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                     static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
  }
  ~ProxyFor() {
    const DWORD off = 0;
    ::RegSetValueExW(key_, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
    ::RegDeleteValueW(key_, L"ProxyServer");
    ::RegCloseKey(key_);
  }

 private:
  static constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  HKEY key_ = nullptr;
#else
  explicit ProxyFor(const std::string& address) {
    for (const char* name : {"http_proxy", "https_proxy"}) ::setenv(name, ("http://" + address).c_str(), 1);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
  }
  ~ProxyFor() {
    for (const char* name : {"http_proxy", "https_proxy"}) ::unsetenv(name);
  }
#endif
  ProxyFor(const ProxyFor&) = delete;
  ProxyFor& operator=(const ProxyFor&) = delete;
};

std::string Refusal(const std::string& method, const std::string& url) {
  return method + " " + url +
         ": the proxy refused the connection (407 Proxy Authentication Required: it asks for "
         "credentials the agent could not give)";
}

RawReply AskForAName(const RawRequest&) {
  return RawReply{HttpAnswer(407, "Proxy Authentication Required", "who are you?",
                             {"Proxy-Authenticate: Basic realm=\"corp\""})};
}

#ifdef _WIN32
bool UnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
#endif

// The answer itself: whoever sends a 407, the caller hears a failure that names the proxy, and
// the refusal's own page never reaches the caller as the service's answer.
TEST(HttpProxyTest, A407IsAFailureThatNamesTheProxy) {
  HttpFixture proxy(AskForAName);
  auto http = NewHttpClient(60s, 60s);
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const std::string url = proxy.url() + "/api/v1/agent/hello";
    HttpRequest req{method, url, {}, {}};
    if (std::string(method) == "POST") req.body = "{\"a\":1}";
    KeptAnswer sink;
    auto head = http->Send(req, sink, std::stop_token());
    ASSERT_FALSE(head) << "status " << head->status;
    EXPECT_EQ(head.error().text(), Refusal(method, url));
    EXPECT_TRUE(sink.heads.empty()) << "the proxy's answer reached the caller as the service's";
    EXPECT_EQ(sink.body, "");
  }
}

// Through the proxy the user set up: plain requests, and the tunnel an https request asks for
// with CONNECT, which the proxy refuses the same way.
TEST(HttpProxyTest, AProxyFromTheUsersSettingsThatWantsANameIsNamedAsTheReason) {
  HttpFixture proxy(AskForAName);
  ProxyFor use("127.0.0.1:" + std::to_string(proxy.port()));
  // Made after the settings: WinHTTP reads them when its session opens.
  auto http = NewHttpClient(60s, 60s);
  const struct {
    const char* method;
    const char* url;
  } cases[] = {
      {"GET", "http://service.invalid/api/v1/agent/hello"},
      {"POST", "http://service.invalid/api/v1/agent/sync"},
      {"GET", "https://service.invalid/api/v1/agent/hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest req{c.method, c.url, {}, {}};
    if (std::string(c.method) == "POST") req.body = "{\"a\":1}";
    KeptAnswer sink;
    auto head = http->Send(req, sink, std::stop_token());
#ifdef _WIN32
    if (UnderWine() && proxy.requests().empty()) {
      GTEST_SKIP() << "Wine's WinHTTP applies no proxy settings of the user to a session that "
                      "asks for them (Windows 8.1 and later do)";
    }
#endif
    ASSERT_FALSE(head) << "status " << head->status;
    EXPECT_EQ(head.error().text(), Refusal(c.method, c.url));
    EXPECT_TRUE(sink.heads.empty()) << "the proxy's answer reached the caller as the service's";
  }
  EXPECT_EQ(proxy.requests().size(), std::size(cases)) << "the requests did not all go through the proxy";
}

}  // namespace
}  // namespace crv::platform
