// Native path rules of the POSIX builds.

#include "base/path.h"
#include "base/posixpath.h"

namespace crv::base::path {

// FromSlash and ToSlash below are plain copies because this is already '/'.
const char kSeparator = '/';

std::string Clean(std::string_view p) { return posixpath::Clean(p); }
std::string JoinList(std::initializer_list<std::string_view> elems) {
  return posixpath::Join(elems);
}
bool IsAbs(std::string_view p) { return posixpath::IsAbs(p); }
std::string DirKey(std::string_view p) { return posixpath::DirKey(p); }
std::optional<std::string> Rel(std::string_view base, std::string_view target) {
  return posixpath::Rel(base, target);
}
// A backslash is an ordinary character in a POSIX file name, so it must not split a path here.
bool IsSeparator(char c) { return c == '/'; }

// Cuts just after the last '/' and cleans what is left: "/x" keeps "/", and "file.txt" keeps
// nothing, which Clean turns into ".". A trailing '/' counts as the cut, so "/a/b/" gives "/a/b".
std::string Dir(std::string_view p) {
  std::size_t i = p.size();
  while (i > 0 && p[i - 1] != '/') --i;
  return posixpath::Clean(p.substr(0, i));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::size_t i = p.size();
  while (i > 0 && p[i - 1] != '/') --i;
  p.remove_prefix(i);
  // Nothing is left only when the path was all slashes, since the empty path has returned "."
  // above.
  return p.empty() ? "/" : std::string(p);
}

std::string FromSlash(std::string_view p) { return std::string(p); }
std::string ToSlash(std::string_view p) { return std::string(p); }

}  // namespace crv::base::path
