/*
 * Fills a string from the system's preferred generator in chunks of at most 2^30 bytes, and gives
 * an error instead of partial bytes.
 */
#include <windows.h>
// <bcrypt.h> needs the types of <windows.h>.
#include <bcrypt.h>

#include <algorithm>

#include "platform/random.h"
#include "platform/win_util.h"

namespace crv::platform {

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  // For 2^30 + 5 bytes this runs twice, the second time for 5; for zero it makes no call.
  while (done < n) {
    // BCryptGenRandom takes a 32-bit count.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n - done, 1u << 30));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done),
                                              chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return Fail(Error(kSystem, "BCryptGenRandom: status " + std::to_string(status), status));
    }
    done += chunk;
  }
  return out;
}

}  // namespace crv::platform
