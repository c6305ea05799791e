#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/console.h"

namespace crv::platform {
namespace {

// The self-pipe: the signal handler writes one byte, which is all it may safely do.
int g_pipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void CatchConsoleStop() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  });
}

bool WaitForConsoleStop(std::stop_token stop) {
  CatchConsoleStop();
  // A stop request wakes the wait by the same pipe, with a different byte.
  std::stop_callback wake(stop, [] {
    const char b = 2;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
  });
  for (;;) {
    if (stop.stop_requested()) return false;
    struct pollfd p {g_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    char b = 0;
    while (::read(g_pipe[0], &b, 1) == 1) {
      if (b == 1) return true;
    }
  }
}

}  // namespace crv::platform
