#pragma once

// The parts of an absolute URL that the agent checks. Parsing follows the generic URL syntax
// (scheme ":" ["//" authority] path ["?" query] ["#" fragment]) and is strict about the
// authority, since that decides which host the agent talks to.

#include <string>
#include <string_view>

#include "base/error.h"

namespace crv::base {

struct Url {
  std::string scheme;     // lower-cased; empty for a text without a scheme
  bool has_userinfo = false;  // an "@" part before the host, even an empty one
  std::string host;       // as written, with the square brackets of an IPv6 literal
  std::string port;       // digits only, possibly empty
  std::string rest;       // path, query and fragment, as written

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
};

// Fails for a malformed scheme, a control character or space anywhere, a malformed IPv6
// literal, a port that is not digits, or a host with characters not allowed in a host name.
Result<Url> ParseUrl(std::string_view text);

}  // namespace crv::base
