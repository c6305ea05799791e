/*
 * Routes are tried in the order they were added, comparing segment by segment, and the first that
 * fits both path and method wins. Patterns and paths go through the same SplitPath, so both treat
 * slashes alike.
 */
#include "router.h"

namespace crv::devservice {

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    // Without a further slash this takes the whole rest. "/a//b" gives "a", "", "b", and "/" gives
    // one empty segment.
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

void Router::Add(http::verb method, std::string_view pattern, Handler handler,
                 bool needs_device) {
  routes_.push_back(Route{method, SplitPath(pattern), std::move(handler), needs_device});
}

Router::Match Router::Find(http::verb method, std::string_view path) const {
  std::vector<std::string> segments = SplitPath(path);
  Match result;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::vector<std::string> params;
    bool same = true;
    for (std::size_t i = 0; i < segments.size() && same; ++i) {
      if (route.segments[i] == "{}") {
        if (segments[i].empty()) same = false;
        else params.push_back(segments[i]);
      } else {
        same = route.segments[i] == segments[i];
      }
    }
    if (!same) continue;
    if (route.method == method) {
      // Points into routes_, so a later Add may invalidate it.
      result.route = &route;
      result.params = std::move(params);
      return result;
    }
    // The path fits but the method doesn't; the search goes on, since a later route may fit both.
    result.status = 405;
    if (!result.allow.empty()) result.allow += ", ";
    result.allow += std::string(http::to_string(route.method));
  }
  return result;
}

}  // namespace crv::devservice
