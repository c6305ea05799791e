#pragma once

// Windows path rules as pure functions: no file system access, compiled and tested on every
// platform. The Windows build uses them as its native path rules (base/path.h).

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace crv::base::winpath {

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the volume part: 2 for a drive such as "C:", the length of "\\server\share" for a
// share, 0 otherwise.
std::size_t VolumeNameLength(std::string_view path);

// Lexical normalisation: "/" becomes "\", the volume is kept, repeated separators collapse,
// "." elements are dropped, ".." removes the element before it (".." directly below the root is
// dropped; leading ".." of a relative path stay), a trailing separator is dropped except at a
// root such as "C:\", and an empty path becomes ".". A bare drive "C:" becomes "C:.".
std::string Clean(std::string_view path);

// The non-empty elements joined with "\" and cleaned. A first element that is a bare drive
// ("C:") is joined without a separator, as Windows reads "C:x" relative to that drive.
std::string Join(std::initializer_list<std::string_view> elems);

// True for "C:\x" and "\\server\share\x"; false for "\x" (drive-relative) and "C:x".
bool IsAbs(std::string_view path);

// The folder key: the cleaned path lower-cased with the Unicode simple lower-case mapping. Two
// paths with the same key name the same folder.
std::string DirKey(std::string_view path);

// The lexical relative path from `base` to `target`; volumes and elements compare without
// regard to letter case. See detail::Rel (base/relpath.h).
std::optional<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace crv::base::winpath
