#pragma once

// The native path rules of this build: the Windows rules (winpath) in the Windows build, the
// POSIX rules (posixpath) elsewhere. The flavour is picked by CMake (path_win.cpp or
// path_posix.cpp), so portable code never tests the platform.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace crv::base::path {

// The separator this build writes: '\' on Windows, '/' elsewhere.
extern const char kSeparator;

std::string Clean(std::string_view p);
std::string JoinList(std::initializer_list<std::string_view> elems);
bool IsAbs(std::string_view p);
// The folder key of the Overview: two paths with the same key name the same folder.
std::string DirKey(std::string_view p);
// The lexical relative path from `base` to `target` (letter case folded in the Windows build,
// counting elsewhere); none when there is no such path. See detail::Rel (base/relpath.h).
std::optional<std::string> Rel(std::string_view base, std::string_view target);
// True when `c` separates elements in this build ('\' and '/' on Windows, '/' elsewhere).
bool IsSeparator(char c);

// Everything but the last element, cleaned ("." when there is no folder part).
std::string Dir(std::string_view p);
// The last element, after trailing separators are removed ("." for an empty path).
std::string Base(std::string_view p);
// A path relative to a livery folder, written with "/", in this build's separator.
std::string FromSlash(std::string_view p);
// `p` with this build's separators turned into "/".
std::string ToSlash(std::string_view p);

template <class... S>
std::string Join(const S&... parts) {
  return JoinList({std::string_view(parts)...});
}

}  // namespace crv::base::path
