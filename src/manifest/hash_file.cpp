// HashFile: streaming a file through SHA-256.

#include <memory>

#include "manifest/manifest.h"
#include "platform/sha256.h"

namespace crv::manifest {

// Reading and hashing alternate on the calling thread. A helper thread reading ahead was tried:
// it hides the copy out of the system's file cache (about a fifth of the time) on an idle
// machine, but costs more than it gains on a busy one, which is where a background agent runs
// beside the game. Hashing from a memory map instead was measured too: it ran at about 0.6 of
// this loop's speed (the page faults and mapping work cost more than the copy it saves), and a
// file cut short by another program while mapped would end the process with a bus error.
Result<std::string> HashFile(const std::string& path, platform::FileSystem& fs,
                             const std::stop_token& stop, std::span<char> buffer) {
  auto file = fs.OpenRead(path);
  if (!file) return Fail(file.error());
  platform::Sha256 sha;
  for (;;) {
    if (stop.stop_requested()) return Fail(Error(kCancelled, "hash " + path + ": cancelled"));
    auto n = (*file)->Read(buffer.data(), buffer.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return sha.FinalHex();
    sha.Update(buffer.data(), *n);
  }
}

// The buffer is the caller's, not one kept per thread: a thread_local with a destructor is
// freed at thread end by the MinGW runtime from memory it has already released, which the
// Windows heap may take as corruption and end the process for.
Result<std::string> HashFile(const std::string& path, platform::FileSystem& fs,
                             const std::stop_token& stop) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kHashBlock);
  return HashFile(path, fs, stop, std::span<char>(buffer.get(), kHashBlock));
}

Result<std::string> HashFile(const std::string& path, platform::FileSystem& fs) {
  return HashFile(path, fs, std::stop_token());
}

}  // namespace crv::manifest
