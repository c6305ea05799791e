#include "platform/http.h"

#include "base/unicode.h"

namespace crv::platform {

const std::string* FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

}  // namespace crv::platform
