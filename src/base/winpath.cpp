#include "base/winpath.h"

#include "base/lexical_clean.h"
#include "base/relpath.h"
#include "base/unicode.h"

namespace crv::base::winpath {

std::size_t VolumeNameLength(std::string_view path) {
  if (path.size() < 2) return 0;
  const char c = path[0];
  if (path[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  // A share: \\server\share, with either slash.
  const std::size_t l = path.size();
  if (l >= 5 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]) &&
      path[2] != '.') {
    for (std::size_t n = 3; n < l - 1; ++n) {
      if (IsSeparator(path[n])) {
        ++n;
        if (IsSeparator(path[n]) || path[n] == '.') return 0;
        while (n < l && !IsSeparator(path[n])) ++n;
        return n;
      }
    }
  }
  return 0;
}

namespace {

std::string FromSlash(std::string s) {
  for (char& ch : s) {
    if (ch == '/') ch = '\\';
  }
  return s;
}

}  // namespace

std::string Clean(std::string_view path) {
  const std::size_t vol = VolumeNameLength(path);
  const std::string_view volume = path.substr(0, vol);
  const std::string_view rest = path.substr(vol);
  if (rest.empty()) {
    // A share alone is its own root; a drive alone names the current folder of that drive.
    if (vol > 1 && IsSeparator(path[0]) && IsSeparator(path[1])) return FromSlash(std::string(path));
    std::string here(path);
    here.push_back('.');
    return here;
  }
  std::string cleaned = detail::CleanElements(rest, '\\', IsSeparator);
  if (cleaned.empty()) cleaned = ".";
  return FromSlash(std::string(volume)) + cleaned;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool first = true;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!first) {
      const bool bare_drive = joined.size() == 2 && joined[1] == ':';
      if (!bare_drive) joined.push_back('\\');
    }
    joined += e;
    first = false;
  }
  if (joined.empty()) return {};
  return Clean(joined);
}

bool IsAbs(std::string_view path) {
  const std::size_t vol = VolumeNameLength(path);
  if (vol == 0) return false;
  if (vol > 2) return true;  // a share is always absolute
  return path.size() > vol && IsSeparator(path[vol]);
}

std::string DirKey(std::string_view path) { return LowerUnicode(Clean(path)); }

std::optional<std::string> Rel(std::string_view base, std::string_view target) {
  static constexpr detail::RelRules kRules{Clean, VolumeNameLength, '\\', true};
  return detail::Rel(base, target, kRules);
}

}  // namespace crv::base::winpath
