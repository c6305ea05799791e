/*
 * Seals a device token and then Base64-encodes the seal, and undoes both steps in reverse order
 * with the same entropy.
 */
#include "config/token.h"

#include <mutex>

#include "base/base64.h"
#include "config/config.h"
#include "platform/seal.h"

namespace crv::config {

std::string tokenEntropy() {
  // Put together at run time so that the whole text does not stand in the binary as one string.
  constexpr char kPart1[] = {'c', 'r', 'v', '-', 'l', 'i', 'v'};
  constexpr char kPart2[] = {'e', 'r', 'y', '-', 'v', '1'};
  // The arrays have no terminating NUL, so their sizes must be passed: 7 + 6 = 13 bytes.
  std::string entropy(kPart1, sizeof kPart1);
  entropy.append(kPart2, sizeof kPart2);
  return entropy;
}

Result<std::string> protect(std::string_view token) {
  auto sealed = platform::Seal(token, tokenEntropy());
  if (!sealed) return Fail(sealed.error());
  return base::Base64Encode(*sealed);
}

Result<std::string> unprotect(std::string_view sealed) {
  auto bytes = base::Base64Decode(sealed);
  if (!bytes) return Fail(bytes.error());
  return platform::Unseal(*bytes, tokenEntropy());
}

Result<> Config::SetToken(const std::string& t) {
  std::lock_guard lock(mu);
  // The clear token is replaced before sealing, so when sealing fails the new token stays in
  // memory while DeviceTokenPx and the file keep their old values.
  token = t;
  if (t.empty()) {
    DeviceTokenPx.clear();
  } else {
    auto sealed = protect(t);
    if (!sealed) return Fail(sealed.error());
    DeviceTokenPx = std::move(*sealed);
  }
  return saveLocked();
}

}  // namespace crv::config
