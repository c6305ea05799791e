// Native path rules of the Windows build: the Windows rules.

#include "base/path.h"
#include "base/winpath.h"

namespace crv::base::path {

// Clean and Join produce this separator, though '/' is accepted as input too.
const char kSeparator = '\\';

std::string Clean(std::string_view p) { return winpath::Clean(p); }
std::string JoinList(std::initializer_list<std::string_view> elems) { return winpath::Join(elems); }
bool IsAbs(std::string_view p) { return winpath::IsAbs(p); }
std::string DirKey(std::string_view p) { return winpath::DirKey(p); }
std::optional<std::string> Rel(std::string_view base, std::string_view target) {
  return winpath::Rel(base, target);
}
bool IsSeparator(char c) { return winpath::IsSeparator(c); }

// Splits off the volume first, so the search for the last separator cannot run into a share name,
// and cleans only the part behind it. "C:\\x" splits into "C:" and "\\", giving "C:\\"; "C:x"
// gives "C:.".
std::string Dir(std::string_view p) {
  const std::size_t vol = winpath::VolumeNameLength(p);
  std::size_t i = p.size();
  while (i > vol && !IsSeparator(p[i - 1])) --i;
  const std::string dir = winpath::Clean(p.substr(vol, i - vol));
  // A volume longer than the two characters of a drive is a share. With nothing behind it, Clean
  // returns ".", which must not be glued to the share name.
  if (dir == "." && vol > 2) return FromSlash(p.substr(0, vol));  // a share root
  return FromSlash(p.substr(0, vol)) + dir;
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSeparator(p.back())) p.remove_suffix(1);
  // The volume goes after the trailing separators: "C:\\" shrinks to "C:", then to nothing, and so
  // yields "\\".
  p.remove_prefix(winpath::VolumeNameLength(p));
  std::size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1])) --i;
  p.remove_prefix(i);
  return p.empty() ? "\\" : std::string(p);
}

std::string FromSlash(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

std::string ToSlash(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

}  // namespace crv::base::path
