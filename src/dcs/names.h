#pragma once

// Rules for the names of aircraft and livery folders and of the files inside them.

#include <string>
#include <string_view>

namespace crv::dcs {

// The longest acceptable name, in UTF-8 bytes.
inline constexpr std::size_t kMaxNameBytes = 120;

// Whether `name` is acceptable as one aircraft or livery folder name, or as one element of a
// file path inside a livery: not empty, at most 120 bytes, not "." or "..", none of the
// characters / \ : * ? " < > |, no control character (U+0000-U+001F, U+007F-U+009F), no dot or
// space at either end, and not a reserved device name of Windows (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, the same with a superscript 1, 2 or 3 for the digit, CONIN$, CONOUT$)
// in its part before the first dot, in any letter case. The same rules hold on every platform,
// so a name accepted here can be written on Windows, and shows in a log line or on the page as
// the characters it is made of.
bool ValidName(std::string_view name);

// Whether `name` is "description.lua" under Unicode simple case folding (so DESCRIPTION.LUA
// and Description.Lua match, and so does a long s, U+017F, for the s).
bool IsDescriptionName(std::string_view name);

// Names as Windows tells them apart: aircraft and livery folder names, and paths inside a
// livery, are one name when they are equal under Unicode simple case folding. NameKey gives
// the folded form, for sets and maps; SameName compares two names without making it.
std::string NameKey(std::string_view name);
bool SameName(std::string_view a, std::string_view b);

}  // namespace crv::dcs
