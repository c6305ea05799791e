// HashFile: streaming a file through SHA-256.

#include <memory>

#include "manifest/manifest.h"
#include "platform/sha256.h"

namespace crv::manifest {
namespace {

// The unit of reading: large enough to keep system calls rare, small enough to stay in the
// CPU's cache between being read and being hashed.
constexpr std::size_t kBlock = 256 * 1024;

}  // namespace

// Reading and hashing alternate on the calling thread. A helper thread reading ahead was tried:
// it hides the copy out of the system's file cache (about a fifth of the time) on an idle
// machine, but costs more than it gains on a busy one, which is where a background agent runs
// beside the game. Hashing from a memory map instead was measured too: it ran at about 0.6 of
// this loop's speed (the page faults and mapping work cost more than the copy it saves), and a
// file cut short by another program while mapped would end the process with a bus error.
Result<std::string> HashFile(const std::string& path, platform::FileSystem& fs,
                             const std::stop_token& stop) {
  auto file = fs.OpenRead(path);
  if (!file) return Fail(file.error());
  // Each thread keeps its buffer: fresh memory for every file would cost page faults for every
  // small file.
  thread_local const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBlock);
  platform::Sha256 sha;
  for (;;) {
    if (stop.stop_requested()) return Fail(Error(kCancelled, "hash " + path + ": cancelled"));
    auto n = (*file)->Read(buf.get(), kBlock);
    if (!n) return Fail(n.error());
    if (*n == 0) return sha.FinalHex();
    sha.Update(buf.get(), *n);
  }
}

Result<std::string> HashFile(const std::string& path, platform::FileSystem& fs) {
  return HashFile(path, fs, std::stop_token());
}

}  // namespace crv::manifest
