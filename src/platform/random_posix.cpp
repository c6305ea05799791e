/*
 * Fills a string from getrandom, asking again for the rest after a short read or a signal, and
 * gives an error instead of partial bytes.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/errno_error_posix.h"
#include "platform/random.h"

namespace crv::platform {

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("getrandom", "", errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace crv::platform
