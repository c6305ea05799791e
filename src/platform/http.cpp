/*
 * Looks up headers, tests for https and words two refusals as kSystem errors.
 */
#include "platform/http.h"

#include "base/unicode.h"

namespace crv::platform {

const std::string* FindHeader(const HttpHeaders& headers, std::string_view name) {
  // The pointer returned refers into `headers` and dies with it.
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

bool IsHttps(std::string_view url) { return base::EqualFoldAscii(url.substr(0, 6), "https:"); }

Error PlainRedirectRefused(const std::string& what, const std::string& location) {
  return Error(kSystem, what + ": refused a redirect from https to plain http (" + location + ")");
}

Error ProxyRefused(const std::string& what) {
  return Error(kSystem, what + ": the proxy refused the connection (407 Proxy Authentication "
                               "Required: it asks for credentials the agent could not give)");
}

}  // namespace crv::platform
