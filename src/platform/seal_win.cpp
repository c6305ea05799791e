#include <windows.h>
// <dpapi.h> needs the types of <windows.h>.
#include <dpapi.h>

#include <limits>

#include "platform/seal.h"
#include "platform/win_util.h"

namespace crv::platform {
namespace {

// A data blob over existing bytes; an empty string gives count 0 and no address.
DATA_BLOB NewBlob(std::string_view bytes) {
  DATA_BLOB b{};
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = bytes.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

// Copies the output of a successful call and releases it with LocalFree.
std::string TakeBytes(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (out.pbData != nullptr) ::LocalFree(out.pbData);
  out.pbData = nullptr;
  return bytes;
}

bool TooLarge(std::string_view bytes) { return bytes.size() > std::numeric_limits<DWORD>::max(); }

}  // namespace

Result<std::string> Seal(std::string_view plain, std::string_view entropy) {
  if (TooLarge(plain) || TooLarge(entropy)) return Fail("CryptProtectData: data too large");
  DATA_BLOB in = NewBlob(plain);
  DATA_BLOB extra = NewBlob(entropy);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return Fail(WinError("CryptProtectData", "", ::GetLastError()));
  }
  return TakeBytes(out);
}

Result<std::string> Unseal(std::string_view sealed, std::string_view entropy) {
  if (TooLarge(sealed) || TooLarge(entropy)) return Fail("CryptUnprotectData: data too large");
  DATA_BLOB in = NewBlob(sealed);
  DATA_BLOB extra = NewBlob(entropy);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
    return Fail(WinError("CryptUnprotectData", "", ::GetLastError()));
  }
  return TakeBytes(out);
}

}  // namespace crv::platform
