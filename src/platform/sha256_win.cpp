// SHA-256 through CNG (BCrypt).

#include <windows.h>
// (needs the types of windows.h above)
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "platform/sha256.h"

namespace crv::platform {
namespace {

[[noreturn]] void ProviderFailed(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "fatal: SHA-256 from CNG failed: %s (status 0x%08lx)\n", what,
               static_cast<unsigned long>(status));
  std::abort();
}

// Opening the algorithm provider is expensive, so it is opened once and kept for the life of
// the process; CNG allows one handle to serve hashes on many threads.
BCRYPT_ALG_HANDLE Algorithm() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    const NTSTATUS st = ::BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(st)) ProviderFailed("BCryptOpenAlgorithmProvider", st);
    return a;
  }();
  return alg;
}

BCRYPT_HASH_HANDLE NewHash() {
  BCRYPT_HASH_HANDLE h = nullptr;
  // With no object buffer given, CNG allocates and frees the hash object itself.
  const NTSTATUS st = ::BCryptCreateHash(Algorithm(), &h, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(st)) ProviderFailed("BCryptCreateHash", st);
  return h;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->hash = NewHash(); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, std::size_t n) {
  auto* p = static_cast<UCHAR*>(const_cast<void*>(data));  // CNG takes input as non-const
  while (n > 0) {
    const ULONG chunk = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
    const NTSTATUS st = ::BCryptHashData(state_->hash, p, chunk, 0);
    if (!BCRYPT_SUCCESS(st)) ProviderFailed("BCryptHashData", st);
    p += chunk;
    n -= chunk;
  }
}

Sha256::Digest Sha256::Final() {
  Digest d{};
  const NTSTATUS st = ::BCryptFinishHash(state_->hash, d.data(), static_cast<ULONG>(d.size()), 0);
  if (!BCRYPT_SUCCESS(st)) ProviderFailed("BCryptFinishHash", st);
  // A finished hash object cannot take more data; a fresh one starts the next message.
  ::BCryptDestroyHash(state_->hash);
  state_->hash = NewHash();
  return d;
}

}  // namespace crv::platform
