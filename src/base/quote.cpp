/*
 * Turns text into a form that shows each invisible character and each broken byte as an escape.
 * Quote and EscapeInvisible share one loop, which decodes a code point at a time and copies or
 * escapes it; they differ only in the outer quotes and in whether '"' and '\\' are escaped.
 */
#include "base/quote.h"

#include "base/unicode.h"

namespace crv::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points shown as escapes: controls, and characters that print as nothing.
bool Invisible(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Appends `s` with the escapes of Quote; '"' and '\\' only when `quote_marks`.
void AppendEscaped(std::string& out, std::string_view s, bool quote_marks) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t c = DecodeUtf8(s, i, len);
    const auto byte = static_cast<unsigned char>(s[i]);
    i += len;
    // Length 1 marks a byte that could not be decoded. A real U+FFFD in the text takes three bytes
    // and is copied like any other character.
    if (c == kReplacementChar && len == 1) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
      continue;
    }
    // Each `continue` goes on with the outer loop, so only characters without a short form reach
    // the code below.
    switch (c) {
      case '"': out += quote_marks ? "\\\"" : "\""; continue;
      case '\\': out += quote_marks ? "\\\\" : "\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (!Invisible(c)) {
      AppendUtf8(out, c);
    } else if (c < 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string EscapeInvisible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

}  // namespace crv::base
