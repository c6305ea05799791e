#pragma once

// SHA-256 of a stream on a thread of its own: the caller hands over bytes as they arrive and
// goes on receiving while the second core hashes, so a downloaded blob is verified without
// being read back from disk. Memory in flight is bounded: Feed waits while the hashing thread
// is that far behind. A stream that stays within one piece (1 MiB) is hashed on the calling
// thread at Finish: for small blobs the hand-over would cost more than the hashing.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "platform/fs.h"

namespace crv::sync {

class StreamHasher {
 public:
  // `fs` reads file prefixes (FeedFilePrefix). The hashing thread starts here and is stopped
  // and joined by the destructor.
  explicit StreamHasher(platform::FileSystem& fs, std::size_t max_in_flight = 16u << 20);
  ~StreamHasher();
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;

  // Forgets everything fed since the last Finish: the stream starts over.
  void Restart();
  // Adds the first `n` bytes of the file at `path` to the stream, read on the hashing thread.
  // A file that is shorter or cannot be read makes Finish fail.
  void FeedFilePrefix(const std::string& path, std::int64_t n);
  // Adds a copy of `bytes` to the stream.
  void Feed(std::string_view bytes);
  // The digest of the stream as 64 lower-case hexadecimal characters, once every byte fed is
  // hashed, or the failure of a prefix read. The next stream starts empty.
  Result<std::string> Finish();

 private:
  struct Job {
    enum Kind { kRestart, kPrefix, kBytes, kFinish } kind;
    std::string data;  // bytes, or the path of a prefix
    std::int64_t n = 0;
  };
  void push(Job job);
  void flushPending();
  void run(std::stop_token stop);

  platform::FileSystem& fs_;
  const std::size_t max_in_flight_;
  // Only the feeding thread touches these two.
  std::string pending_;       // bytes not yet handed over
  bool handed_over_ = false;  // the current stream has jobs on the hashing thread

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_ CRV_GUARDED_BY(mu_);
  std::size_t in_flight_ CRV_GUARDED_BY(mu_) = 0;
  std::optional<Result<std::string>> done_ CRV_GUARDED_BY(mu_);
  // Hashed pieces kept for the next ones: a fresh megabyte for every piece would cost a page
  // fault per page the copy touches, which made the copy dearer than the hashing.
  std::vector<std::string> spare_ CRV_GUARDED_BY(mu_);
  std::jthread thread_;  // last: started after every member it uses exists
};

}  // namespace crv::sync
