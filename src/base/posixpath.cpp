/*
 * Applies the POSIX rules by handing the shared path code a '/' separator, no volumes and exact
 * letter case. Join, DirKey and Rel all go through Clean, so their results follow one normal form.
 */
#include "base/posixpath.h"

#include "base/lexical_clean.h"
#include "base/relpath.h"

namespace crv::base::posixpath {
namespace {
bool IsSlash(char c) { return c == '/'; }
std::size_t NoVolume(std::string_view) { return 0; }
}  // namespace

std::string Clean(std::string_view path) {
  std::string cleaned = detail::CleanElements(path, '/', IsSlash);
  return cleaned.empty() ? "." : cleaned;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    // An element may bring its own slashes; the doubled ones vanish in Clean below.
    if (!joined.empty()) joined.push_back('/');
    joined += e;
  }
  // Must come before Clean, which would turn "no elements" into ".".
  if (joined.empty()) return {};
  return Clean(joined);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string DirKey(std::string_view path) { return Clean(path); }

std::optional<std::string> Rel(std::string_view base, std::string_view target) {
  // A volume length of 0 makes the shared code treat the whole path as elements, and `false` keeps
  // "X" and "x" apart.
  static constexpr detail::RelRules kRules{Clean, NoVolume, '/', false};
  return detail::Rel(base, target, kRules);
}

}  // namespace crv::base::posixpath
