// SHA-256 through OpenSSL's EVP interface.

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "platform/sha256.h"

namespace crv::platform {
namespace {

[[noreturn]] void ProviderFailed(const char* what) {
  std::fprintf(stderr, "fatal: SHA-256 from libcrypto failed: %s\n", what);
  std::abort();
}

// Fetched once: an explicit fetch saves the implicit look-up at every initialisation, which
// counts when thousands of small files are hashed.
const EVP_MD* Algorithm() {
  // The static's initialiser runs once even when threads arrive together. The fetched method is
  // never freed, so every context can keep using it.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) ProviderFailed("EVP_MD_fetch");
    return m;
  }();
  return md;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) ProviderFailed("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex2(state_->ctx, Algorithm(), nullptr) != 1) {
    ProviderFailed("EVP_DigestInit_ex2");
  }
}

// Defaulted here because destroying or replacing the unique_ptr needs State to be complete, which
// it is not in the header.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, std::size_t n) {
  // An empty view may carry a null pointer, which thus never reaches OpenSSL.
  if (n == 0) return;
  if (EVP_DigestUpdate(state_->ctx, data, n) != 1) ProviderFailed("EVP_DigestUpdate");
}

Sha256::Digest Sha256::Final() {
  Digest d{};
  unsigned int len = 0;
  // A length other than 32 counts as failure too, so a partly filled digest is never returned.
  if (EVP_DigestFinal_ex(state_->ctx, d.data(), &len) != 1 || len != d.size()) {
    ProviderFailed("EVP_DigestFinal_ex");
  }
  // A finalised context takes no more data until it is initialised again; the same allocation
  // serves the next message.
  if (EVP_DigestInit_ex2(state_->ctx, Algorithm(), nullptr) != 1) {
    ProviderFailed("EVP_DigestInit_ex2");
  }
  return d;
}

}  // namespace crv::platform
