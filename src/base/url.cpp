#include "base/url.h"

#include <cctype>

#include "base/unicode.h"

namespace crv::base {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters a registered host name may hold besides letters and digits (sub-delims,
// unreserved, and '%' escapes, which are checked separately). Non-ASCII bytes pass: they are
// international domain names.
bool HostCharOk(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Url::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ') {
      return Fail("parse " + std::string(text) + ": invalid character in URL");
    }
  }
  Url url;
  std::string_view rest = text;
  // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  if (!rest.empty() && IsAlpha(rest[0])) {
    std::size_t i = 1;
    while (i < rest.size() && (IsAlpha(rest[i]) || IsDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      url.scheme = LowerAscii(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  } else if (!rest.empty() && rest[0] == ':') {
    return Fail("parse " + std::string(text) + ": missing protocol scheme");
  }
  if (url.scheme.empty() || rest.substr(0, 2) != "//") {
    url.rest = std::string(rest);
    return url;
  }
  rest.remove_prefix(2);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  url.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return Fail("parse " + std::string(text) + ": missing ']' in host");
    }
    for (char c : host.substr(1, close - 1)) {
      if (!IsHex(c) && c != ':' && c != '.' && c != '%') {
        return Fail("parse " + std::string(text) + ": invalid IPv6 literal");
      }
    }
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail("parse " + std::string(text) + ": invalid port");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  for (char c : port) {
    if (!IsDigit(c)) return Fail("parse " + std::string(text) + ": invalid port");
  }
  if (host.empty() || host[0] != '[') {
    for (std::size_t i = 0; i < host.size(); ++i) {
      if (!HostCharOk(host[i])) {
        return Fail("parse " + std::string(text) + ": invalid character in host name");
      }
      if (host[i] == '%' && (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2]))) {
        return Fail("parse " + std::string(text) + ": invalid escape in host name");
      }
    }
  }
  url.host = std::string(host);
  url.port = std::string(port);
  return url;
}

}  // namespace crv::base
