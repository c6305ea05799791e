#include "base/lexical_clean.h"

namespace crv::base::detail {

std::string CleanElements(std::string_view rest, char sep, bool (*is_sep)(char)) {
  const std::size_t n = rest.size();
  if (n == 0) return {};
  const bool rooted = is_sep(rest[0]);
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // `floor` is the length of out below which ".." may not remove anything: the root, or the
  // leading ".." elements of a relative path.
  std::size_t floor = 0;
  if (rooted) {
    out.push_back(sep);
    r = 1;
    floor = 1;
  }
  while (r < n) {
    if (is_sep(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || is_sep(rest[r + 1]))) {
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || is_sep(rest[r + 2]))) {
      r += 2;
      if (out.size() > floor) {
        // Drop the last element together with the separator in front of it.
        std::size_t w = out.size() - 1;
        while (w > floor && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        floor = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      while (r < n && !is_sep(rest[r])) out.push_back(rest[r++]);
    }
  }
  return out;
}

}  // namespace crv::base::detail
