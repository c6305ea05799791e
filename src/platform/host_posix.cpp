/*
 * Answers questions about the process and its machine through POSIX calls, and writes text to the
 * standard streams. A failed lookup yields an empty string, or nullopt for an unset variable, with
 * no error code. FinishMain and RestrictLibrarySearch have nothing to do here.
 */
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/host.h"

namespace crv::platform {
namespace {

void WriteFd(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    // A write may take only part of the text, so `off` advances by what was taken; an interrupted
    // call is retried, and another error silently drops the rest.
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}
void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A user without an entry gives 0 with `found` null. pw_dir points into `buf`, so it is copied
  // on return.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string ExecutablePath() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminator, hence the explicit length below.
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void WriteStdout(const std::string& text) { WriteFd(STDOUT_FILENO, text); }
void WriteStderr(const std::string& text) { WriteFd(STDERR_FILENO, text); }

void EndProcess(int status) { std::_Exit(status); }

int FinishMain(int status) { return status; }

void RestrictLibrarySearch() {}

}  // namespace crv::platform
