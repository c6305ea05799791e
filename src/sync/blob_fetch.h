#pragma once

// Fetching one blob of a livery version into the staging folder, with its hash taken while the
// bytes arrive.

#include <cstdint>
#include <stop_token>
#include <string>

#include "api/client.h"
#include "base/error.h"
#include "platform/fs.h"
#include "sync/progress.h"
#include "sync/stream_hasher.h"

namespace crv::sync {

// What a fetch tells of its bytes as they come, on the fetching thread.
class FetchWatcher {
 public:
  virtual ~FetchWatcher() = default;
  // The request begins with `in_place` bytes of the blob already in the file; told again
  // when the request is retried.
  virtual void Started(std::int64_t in_place) = 0;
  // `n` more bytes came over the network.
  virtual void Moved(std::int64_t n) = 0;
};

class BlobFetcher {
 public:
  // Owns a hashing thread for as long as it lives. `progress` paces the bytes (Throttle).
  BlobFetcher(const api::Client& api, platform::FileSystem& fs, Progress& progress);

  // Downloads blob `hash` into `dest` (complete at `size` bytes), continuing a partial file,
  // and returns the SHA-256 of the complete file in lower-case hex. A file already
  // complete is hashed from disk without a request. Every chunk that arrives is told to
  // `watcher`, then paced by the progress's Throttle. Failures are the download's own.
  Result<std::string> Fetch(std::stop_token stop, const std::string& hash, const std::string& dest,
                            std::int64_t size, FetchWatcher& watcher);

 private:
  const api::Client& api_;
  platform::FileSystem& fs_;
  Progress& progress_;
  StreamHasher hasher_;
};

}  // namespace crv::sync
