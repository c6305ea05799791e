#pragma once

// SHA-256 through the system's cryptography: OpenSSL's EVP interface on POSIX systems, CNG
// (BCrypt) on Windows. The digest of files, blobs, manifests and tokens alike.
//
// The hashing provider is part of the operating system (or of libcrypto); when it cannot even
// be set up, nothing the agent does can be verified, so that failure ends the process with a
// message instead of being returned from every call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace crv::platform {

class Sha256 {
 public:
  static constexpr std::size_t kSize = 32;
  using Digest = std::array<std::uint8_t, kSize>;

  // A hasher ready for the first Update. A moved-from hasher may only be destroyed or assigned
  // to.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds bytes to the message.
  void Update(const void* data, std::size_t n);
  void Update(std::string_view data) { Update(data.data(), data.size()); }

  // The digest of everything added since construction or the last Final. The hasher then
  // starts over with an empty message.
  Digest Final();
  // Final as 64 lower-case hexadecimal characters.
  std::string FinalHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal of a digest.
std::string HexDigest(const Sha256::Digest& digest);

// The SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

}  // namespace crv::platform
