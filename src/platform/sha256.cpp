/*
 * Renders digests as text and offers a one-call hash, built on the hasher's public methods alone,
 * so it holds no provider code.
 */
#include "platform/sha256.h"

namespace crv::platform {

std::string HexDigest(const Sha256::Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (const std::uint8_t b : digest) {
    // High nibble first: 0xBA gives "ba".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string Sha256::FinalHex() { return HexDigest(Final()); }

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinalHex();
}

}  // namespace crv::platform
