#include "dcs/names.h"

#include <array>

#include "base/unicode.h"

namespace crv::dcs {
namespace {

// Built once; only read afterwards, so any thread may use it. Windows takes the superscript
// digits one, two and three (U+00B9, U+00B2, U+00B3) for the plain digits in device names, and
// opens the console's input and output under CONIN$ and CONOUT$.
constexpr std::array<std::string_view, 30> kReservedNames = {
    "CON",       "PRN",       "AUX",       "NUL",       "COM1",      "COM2",
    "COM3",      "COM4",      "COM5",      "COM6",      "COM7",      "COM8",
    "COM9",      "LPT1",      "LPT2",      "LPT3",      "LPT4",      "LPT5",
    "LPT6",      "LPT7",      "LPT8",      "LPT9",      "COM\u00B9", "COM\u00B2",
    "COM\u00B3", "LPT\u00B9", "LPT\u00B2", "LPT\u00B3", "CONIN$",    "CONOUT$"};

// Whether `name` holds a control character: C0 (U+0000-U+001F), DEL (U+007F) or C1
// (U+0080-U+009F). Windows refuses the first range in names; the others it would write, but
// they show as nothing in Explorer and in the page, and U+0085 ends a line for some programs.
bool HasControl(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len;
    const char32_t c = base::DecodeUtf8(name, i, len);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    i += len;
  }
  return false;
}

// `s` upper-cased with the Unicode simple upper-case mapping, as far as that can matter for a
// comparison with the reserved names: besides ASCII, only U+0131 (dotless i) and U+017F
// (long s) map to ASCII letters. Every other code point stays, and as it is not ASCII, it can
// never compare equal to a reserved name.
std::string UpperForReservedTest(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t c = base::DecodeUtf8(s, i, len);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c == 0x0131) {
      out.push_back('I');
    } else if (c == 0x017F) {
      out.push_back('S');
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The Unicode simple case folding of one code point, as far as it leads to ASCII: ASCII
// upper-case letters, U+017F (long s) to s and U+212A (Kelvin sign) to k. Other code points
// fold to code points outside ASCII or to themselves.
char32_t FoldTowardAscii(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c == 0x017F) return 's';
  if (c == 0x212A) return 'k';
  return c;
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (name == "." || name == "..") return false;
  if (name.find_first_of("/\\:*?\"<>|") != std::string_view::npos || HasControl(name)) {
    return false;
  }
  const char first = name.front();
  const char last = name.back();
  if (first == '.' || first == ' ' || last == '.' || last == ' ') return false;
  const std::string stem = UpperForReservedTest(name.substr(0, name.find('.')));
  for (const std::string_view reserved : kReservedNames) {
    if (stem == reserved) return false;
  }
  return true;
}

bool IsDescriptionName(std::string_view name) {
  constexpr std::string_view kWanted = "description.lua";
  std::size_t i = 0;
  for (const char want : kWanted) {
    if (i >= name.size()) return false;
    std::size_t len;
    const char32_t c = base::DecodeUtf8(name, i, len);
    if (FoldTowardAscii(c) != static_cast<char32_t>(want)) return false;
    i += len;
  }
  return i == name.size();
}

std::string NameKey(std::string_view name) { return base::LowerUnicode(name); }

bool SameName(std::string_view a, std::string_view b) { return base::EqualFoldUnicode(a, b); }

}  // namespace crv::dcs
