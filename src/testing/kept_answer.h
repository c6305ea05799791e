#pragma once

// An answer sink for transport tests: keeps the statuses of the heads it was given and the
// whole body, and never stops reading.

#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace crv::testing {

class KeptAnswer final : public platform::HttpBodySink {
 public:
  Result<> OnHead(const platform::HttpHead& head) override {
    heads.push_back(head.status);
    return {};
  }
  Result<bool> OnBody(std::string_view bytes) override {
    body.append(bytes);
    return true;
  }

  std::vector<int> heads;  // one status per head given, in order
  std::string body;
};

}  // namespace crv::testing
