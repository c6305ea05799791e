#pragma once

// UTF-8 text helpers. Text is UTF-8 std::string everywhere inside the agent.

#include <cstddef>
#include <string>
#include <string_view>

namespace crv::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point of `s` starting at byte `i`. Sets `len` to the bytes consumed (at least
// 1). An invalid or truncated sequence, an overlong form or a surrogate decodes as
// kReplacementChar with len 1.
char32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t& len);

// Appends the UTF-8 form of `c` (kReplacementChar for a surrogate or a value past U+10FFFF).
void AppendUtf8(std::string& out, char32_t c);

// The Unicode simple lower-case mapping of one code point (UnicodeData.txt field 13); code
// points without a mapping map to themselves.
char32_t SimpleLower(char32_t c);

// `s` with SimpleLower applied to every code point. Bytes that are not valid UTF-8 are kept as
// they are.
std::string LowerUnicode(std::string_view s);

// `s` with only ASCII A-Z mapped to a-z; every other byte unchanged.
std::string LowerAscii(std::string_view s);

// True when a and b are equal after the Unicode simple lower-case mapping of every letter.
bool EqualFoldUnicode(std::string_view a, std::string_view b);

// True when a and b are equal after ASCII lower-casing.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace crv::base
