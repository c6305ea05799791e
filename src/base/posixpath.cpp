#include "base/posixpath.h"

#include "base/lexical_clean.h"

namespace crv::base::posixpath {
namespace {
bool IsSlash(char c) { return c == '/'; }
}  // namespace

std::string Clean(std::string_view path) {
  std::string cleaned = detail::CleanElements(path, '/', IsSlash);
  return cleaned.empty() ? "." : cleaned;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += e;
  }
  if (joined.empty()) return {};
  return Clean(joined);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string DirKey(std::string_view path) { return Clean(path); }

}  // namespace crv::base::posixpath
