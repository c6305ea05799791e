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

// A blob in place: the SHA-256 of the complete file in lower-case hex, and the bytes that came
// over the network for it (0 when the file was complete already).
struct FetchedBlob {
  std::string hash;
  std::int64_t moved = 0;
};

class BlobFetcher {
 public:
  // Owns a hashing thread for as long as it lives. Tells `progress` of every blob it fetches as
  // one piece of the transfer in progress.
  BlobFetcher(const api::Client& api, platform::FileSystem& fs, Progress& progress);

  // Downloads blob `hash` into `dest` (complete at `size` bytes), continuing a partial file,
  // and returns the SHA-256 of the complete file with the bytes fetched. A file already
  // complete is hashed from disk without a request. Every chunk that arrives is paced by the
  // progress's Throttle. Failures are the download's own.
  Result<FetchedBlob> Fetch(std::stop_token stop, const std::string& hash, const std::string& dest,
                            std::int64_t size);

 private:
  const api::Client& api_;
  platform::FileSystem& fs_;
  Progress& progress_;
  StreamHasher hasher_;
};

}  // namespace crv::sync
