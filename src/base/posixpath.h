#pragma once

// POSIX path rules as pure functions: no file system access. The native Linux build uses them
// as its path rules (base/path.h).

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace crv::base::posixpath {

// Lexical normalisation: repeated "/" collapse, "." elements are dropped, ".." removes the
// element before it (".." directly below "/" is dropped; leading ".." of a relative path stay),
// a trailing "/" is dropped except for the root itself, and an empty path becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned.
std::string Join(std::initializer_list<std::string_view> elems);

bool IsAbs(std::string_view path);

// The folder key: the cleaned path. POSIX file names are case-sensitive, so no case folding:
// "DCS" and "dcs" are two folders here.
std::string DirKey(std::string_view path);

// The lexical relative path from `base` to `target`, letter case counting. See detail::Rel
// (base/relpath.h).
std::optional<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace crv::base::posixpath
