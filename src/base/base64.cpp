/*
 * Turns bytes into base64 text and back. Both encoders share one routine that packs three bytes
 * into 24 bits and cuts them into four 6-bit indexes, differing only in alphabet and padding. The
 * decoder reverses this for the standard alphabet alone, through a table built at compile time.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace crv::base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep a byte of 0x80 or more from being sign-extended over its neighbours' bits.
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: a last "b" (0x62) gives indexes 24 and 32, so "Yg", then
    // "==" if padded.
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

constexpr std::array<std::int8_t, 256> StdValues() {
  std::array<std::int8_t, 256> t{};
  // Zero would be taken for "A", so -1 marks what is outside the alphabet, "=" included.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(kStd[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStdValues = StdValues();

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStd, true); }

std::string Base64URLEncode(std::string_view bytes) { return Encode(bytes, kURL, false); }

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so the second last exists.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const std::int8_t v = kStdValues[static_cast<std::uint8_t>(text[i])];
    if (v < 0) return Fail("illegal base64 data at input byte " + std::to_string(i));
    // Old bits shift out at the top unharmed, as at most 12 are pending. For "Zg==", 25 and 32
    // make 1632, and 1632 >> 4 is 102, "f".
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace crv::base
