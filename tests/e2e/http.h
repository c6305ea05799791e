#pragma once

// Blocking HTTP requests to servers on loopback (the agent's page, the development service).

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace crv::e2e {

struct HttpAnswer {
  int status = 0;  // 0: no answer (connection refused or dropped)
  std::string body;
  nlohmann::json Json() const;  // the body as JSON; null when it is not JSON
};

// `url` is http://host:port/path. `headers` are sent as given; a JSON body gets its type.
HttpAnswer HttpDo(const std::string& method, const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  const std::string& body = "");

// A free loopback port at this moment.
int FreePort();

}  // namespace crv::e2e
