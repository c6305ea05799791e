#pragma once

// Hashing a list of files on several threads at once, for Build. Internal to the manifest
// package.

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace crv::manifest {

struct HashedFiles {
  // hashes[i] is the hash of paths[i] for every i < count; entries from count on are unset.
  std::vector<std::string> hashes;
  std::size_t count = 0;
  // When count < paths.size(): why paths[count] has no hash. It is the first failure in the
  // order of the list, whichever thread met it first; a stop request gives kCancelled.
  std::optional<Error> failure;
};

// Hashes the files `paths` with HashFile on up to `threads` threads (the calling thread among
// them, so at least one), taking the files in list order. Each thread holds one read buffer, so
// memory in flight is bounded by the thread count, not by the files. After a failure no file
// later in the list is started; files earlier in it are still hashed, since one of them may fail
// too. Every thread started here is joined before the call returns. A thread the system
// refuses to start only lowers the parallelism.
HashedFiles HashFiles(const std::vector<std::string>& paths, platform::FileSystem& fs, int threads,
                      const std::stop_token& stop);

// One thread per core of this machine; 1 when the system does not tell.
int DefaultHashThreads();

}  // namespace crv::manifest
