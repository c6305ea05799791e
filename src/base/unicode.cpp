/*
 * Decodes and encodes UTF-8 and lowers letters, either for ASCII alone or by a table of code point
 * pairs. LowerUnicode runs the whole path: decode, look up, encode. Bytes that are not UTF-8 pass
 * through it unchanged, so broken input is neither lost nor rejected.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace crv::base {
namespace {

// One code point maps to exactly one other. The table must stay sorted by `from`, because
// SimpleLower searches it by halving.
struct LowerPair {
  std::uint32_t from;
  std::uint32_t to;
};

// Generated at build time from Debian's unicode-data package, sorted by `from`.
constexpr LowerPair kLowerTable[] = {
#include "base/unicode_lower_table.inc"
};

}  // namespace

// `i` must lie inside `s`. On any error the result is kReplacementChar with `len` 1, so a caller's
// loop still advances and retries at the next byte; a real U+FFFD comes with `len` 3.
char32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t& len) {
  len = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  int need;
  char32_t c;
  char32_t min;
  // The lead byte tells how many bytes follow, and `min` is the smallest value that needs that
  // many. E2 80 8B has two followers and gives 0x200B.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte without a lead, or a byte from F8 up, cannot start a character.
    return kReplacementChar;
  }
  if (i + need >= s.size()) return kReplacementChar;  // truncated
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kReplacementChar;
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses longer forms than needed (C0 80 would decode to 0), surrogates and values past the
  // Unicode range.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacementChar;
  len = static_cast<std::size_t>(need) + 1;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  // Replaced first, so the output is valid UTF-8 whatever the caller passes.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 splits into 3 and 0x29, giving the bytes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t SimpleLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  const auto* end = std::end(kLowerTable);
  const auto* it = std::lower_bound(std::begin(kLowerTable), end, static_cast<std::uint32_t>(c),
                                    [](const LowerPair& p, std::uint32_t v) { return p.from < v; });
  // lower_bound stops at the first entry not below `c`, which may belong to another letter, so the
  // match is checked. Without an entry the character stays as it is.
  return (it != end && it->from == c) ? static_cast<char32_t>(it->to) : c;
}

// The result can differ in byte length from `s`, since a letter and its small form may need
// different numbers of bytes.
std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t c = DecodeUtf8(s, i, len);
    if (c == kReplacementChar && len == 1) {
      out.push_back(s[i]);  // not UTF-8: keep the byte
    } else {
      AppendUtf8(out, SimpleLower(c));
    }
    i += len;
  }
  return out;
}

// Bytes from 0x80 up are left alone, so UTF-8 text stays intact.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Sizes cannot be compared first, as lowering may change them.
bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  return LowerUnicode(a) == LowerUnicode(b);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so different sizes settle the answer early.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace crv::base
