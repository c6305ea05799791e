/*
 * Wraps an OpenSSL digest context so that bytes can be hashed piece by piece. The one-shot helper
 * and the file reader both feed this one incremental object, which turns its raw digest into hex
 * text at the end.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <fstream>
#include <vector>

#include "encoding.h"

namespace crv::devservice {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::Update(const void* data, std::size_t size) {
  // An empty view may carry a null pointer; zero bytes would not change the digest anyway.
  if (size > 0) EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Sha256::FinalHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &length);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.Update(bytes);
  return sha.FinalHex();
}

std::expected<std::string, std::string> HashFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short, so gcount gives the bytes that arrived: a file of
    // 1048586 bytes yields 1048576, then 10.
    sha.Update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets failbit as well, so badbit alone tells a read error from a normal
  // finish.
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  return sha.FinalHex();
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace crv::devservice
