#include "base/url.h"

#include <gtest/gtest.h>

namespace crv::base {
namespace {

TEST(UrlTest, ParsesTheParts) {
  const struct {
    const char* in;
    const char* scheme;
    bool userinfo;
    const char* host;
    const char* hostname;
    const char* port;
    const char* rest;
  } cases[] = {
      {"HTTPS://Example.com:8443/a?b#c", "https", false, "Example.com", "Example.com", "8443", "/a?b#c"},
      {"http://[::1]:8080", "http", false, "[::1]", "::1", "8080", ""},
      {"https://user:pw@host/", "https", true, "host", "host", "", "/"},
      {"https://@host", "https", true, "host", "host", "", ""},
      {"https://", "https", false, "", "", "", ""},
      {"bareword", "", false, "", "", "", "bareword"},
      {"mailto:x@y", "mailto", false, "", "", "", "x@y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->has_userinfo, c.userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->rest, c.rest);
  }
}

TEST(UrlTest, RefusesMalformedAuthorities) {
  for (const char* in : {"https://exa mple.com", "https://host:80x", "http://[::1", "http://[zz]/",
                         "https://ho<st", "://x", "https://h\tost", "https://h%zzost"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseUrl(in));
  }
}

}  // namespace
}  // namespace crv::base
