// Preloaded (LD_PRELOAD) into the native agent by the crash test, to stop it at an exact step
// of an install: after the N-th successful rename whose destination begins with
// $CRV_E2E_HOLD_PREFIX (N is $CRV_E2E_HOLD_AFTER), the process stops itself with SIGSTOP. The
// test sees it stopped, checks on disk that the step is done, and kills it there. The agent
// places files and writes its markers with rename and renameat2; nothing else is changed.

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> matched{0};

void AfterRename(const char* to, int result) {
  if (result != 0) return;
  const char* prefix = std::getenv("CRV_E2E_HOLD_PREFIX");
  const char* after = std::getenv("CRV_E2E_HOLD_AFTER");
  if (prefix == nullptr || after == nullptr) return;
  if (std::strncmp(to, prefix, std::strlen(prefix)) != 0) return;
  if (++matched == std::atol(after)) {
    const int saved = errno;
    ::raise(SIGSTOP);
    errno = saved;
  }
}

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static const auto real = Next<int (*)(const char*, const char*)>("rename");
  const int result = real(from, to);
  AfterRename(to, result);
  return result;
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  static const auto real =
      Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  const int result = real(from_dir, from, to_dir, to, flags);
  AfterRename(to, result);
  return result;
}
