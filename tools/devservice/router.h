// Exact path routing with "{}" placeholders for whole path segments, e.g.
// "/api/v1/agent/uploads/{}/blobs/{}/chunks/{}". A path that matches no pattern is 404; a path
// that matches only with another method is 405.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http_types.h"

namespace crv::devservice {

// One routed request as a handler sees it.
struct Call {
  const Request& request;
  BodyReader& body;
  std::vector<std::string> params;  // the placeholder segments, in order
  // The authenticated device and its account, for routes that require a device token.
  std::int64_t device_id = 0;
  std::int64_t account_id = 0;
};

class Router {
 public:
  using Handler = std::function<Response(Call&)>;

  struct Route {
    http::verb method;
    std::vector<std::string> segments;
    Handler handler;
    bool needs_device = false;
  };

  struct Match {
    const Route* route = nullptr;  // none: see `status`
    std::vector<std::string> params;
    unsigned status = 404;  // 404 or 405 when `route` is none
    std::string allow;      // the methods of the path, for a 405
  };

  void Add(http::verb method, std::string_view pattern, Handler handler,
           bool needs_device = false);
  Match Find(http::verb method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// Splits "/a/b/c" into {"a", "b", "c"}; empty segments are kept so that "/a//b" does not
// match "/a/b".
std::vector<std::string> SplitPath(std::string_view path);

}  // namespace crv::devservice
