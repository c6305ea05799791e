#include "sync/blob_fetch.h"

#include "manifest/manifest.h"

namespace crv::sync {
namespace {

// Hands every byte the download writes to the hasher; a continued file's prefix is read back
// once, on the hashing thread.
class HashingObserver final : public api::BlobObserver {
 public:
  HashingObserver(StreamHasher& hasher, const std::string& dest) : hasher_(hasher), dest_(dest) {}
  void OnStart(std::int64_t offset) override {
    started_ = true;
    hasher_.Restart();
    if (offset > 0) hasher_.FeedFilePrefix(dest_, offset);
  }
  void OnBytes(std::string_view bytes) override { hasher_.Feed(bytes); }
  bool started() const { return started_; }

 private:
  StreamHasher& hasher_;
  const std::string& dest_;
  bool started_ = false;
};

}  // namespace

BlobFetcher::BlobFetcher(const api::Client& api, platform::FileSystem& fs)
    : api_(api), fs_(fs), hasher_(fs) {}

Result<std::string> BlobFetcher::Fetch(std::stop_token stop, const std::string& hash,
                                       const std::string& dest, std::int64_t size) {
  HashingObserver observer(hasher_, dest);
  auto fetched = api_.DownloadBlob(std::move(stop), hash, dest, size, &observer);
  if (!fetched) {
    if (observer.started()) static_cast<void>(hasher_.Finish());
    return Fail(fetched.error());
  }
  if (!observer.started()) return manifest::HashFile(dest, fs_);
  return hasher_.Finish();
}

}  // namespace crv::sync
