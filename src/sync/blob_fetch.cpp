#include "sync/blob_fetch.h"

#include "manifest/manifest.h"

namespace crv::sync {
namespace {

// Hands every byte the download writes to the hasher and to the watcher; a continued file's
// prefix is read back once, on the hashing thread, and counts as in place, not as moved.
class HashingObserver final : public api::BlobObserver {
 public:
  HashingObserver(StreamHasher& hasher, Progress& progress, FetchWatcher& watcher,
                  const std::string& dest)
      : hasher_(hasher), progress_(progress), watcher_(watcher), dest_(dest) {}
  void OnStart(std::int64_t offset) override {
    started_ = true;
    hasher_.Restart();
    if (offset > 0) hasher_.FeedFilePrefix(dest_, offset);
    watcher_.Started(offset);
  }
  void OnBytes(std::string_view bytes) override {
    hasher_.Feed(bytes);
    const auto n = static_cast<std::int64_t>(bytes.size());
    watcher_.Moved(n);
    // Paced after the bytes arrived: holding the next read back slows the sender.
    static_cast<void>(progress_.Throttle(false, n));
  }
  bool started() const { return started_; }

 private:
  StreamHasher& hasher_;
  Progress& progress_;
  FetchWatcher& watcher_;
  const std::string& dest_;
  bool started_ = false;
};

}  // namespace

BlobFetcher::BlobFetcher(const api::Client& api, platform::FileSystem& fs, Progress& progress)
    : api_(api), fs_(fs), progress_(progress), hasher_(fs) {}

Result<std::string> BlobFetcher::Fetch(std::stop_token stop, const std::string& hash,
                                       const std::string& dest, std::int64_t size,
                                       FetchWatcher& watcher) {
  HashingObserver observer(hasher_, progress_, watcher, dest);
  auto fetched = api_.DownloadBlob(std::move(stop), hash, dest, size, &observer);
  if (!fetched) {
    if (observer.started()) static_cast<void>(hasher_.Finish());
    return Fail(fetched.error());
  }
  return observer.started() ? hasher_.Finish() : manifest::HashFile(dest, fs_);
}

}  // namespace crv::sync
