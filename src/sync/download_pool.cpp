#include "sync/download_pool.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "base/format.h"
#include "base/path.h"
#include "base/unique_lock.h"
#include "dcs/names.h"
#include "platform/priority.h"
#include "sync/conflict_error.h"

namespace crv::sync {
namespace {

// A failed blob is tried this often in all before its failure stands: once more at once
// covers a connection lost midway, which continues from the partial file.
constexpr int kTries = 2;

}  // namespace

struct DownloadPool::Blob {
  enum State { kWaiting, kRunning, kDone, kFailed, kDropped };
  WantedBlob want;
  State state = kWaiting;
  int tries = 0;
  std::int64_t counted = 0;  // its bytes in place, as told to the progress
  std::int64_t moved = 0;    // its bytes that came over the network, every try together
  StagedBlob staged;
  std::optional<Error> error;
};

struct DownloadPool::Job {
  enum List { kNotWanted, kWanted, kFetching, kHave, kHandedOver };
  std::string staging;
  std::int64_t version_id = 0;
  std::map<std::string, std::string> kept;  // path (as NameKey) -> hash in place already
  List list = kNotWanted;
  std::vector<api::VersionFile> files;
  std::deque<Blob> blobs;    // a deque: workers hold addresses while the job grows
  std::int64_t counted = 0;  // the blobs' bytes in place
  int running = 0;           // tasks of it on workers
  bool forgotten = false;
};

// Tells the pool of a blob's bytes as they come.
class DownloadPool::Watcher final : public FetchWatcher {
 public:
  Watcher(DownloadPool& pool, Job& job, Blob& blob) : pool_(pool), job_(job), blob_(blob) {}
  void Started(std::int64_t in_place) override {
    base::UniqueLock lock(pool_.mu_);
    job_.counted += in_place - blob_.counted;
    blob_.counted = in_place;
    pool_.told(job_, 0);
  }
  void Moved(std::int64_t n) override {
    base::UniqueLock lock(pool_.mu_);
    blob_.moved += n;
    blob_.counted += n;
    job_.counted += n;
    pool_.told(job_, n);
  }

 private:
  DownloadPool& pool_;
  Job& job_;
  Blob& blob_;
};

DownloadPool::DownloadPool(const api::Client& api, platform::FileSystem& fs, Progress& progress,
                           int connections, std::stop_token cycle)
    : api_(api),
      fs_(fs),
      progress_(progress),
      background_(platform::InBackground()),
      // Beside the game the work stays on one thread, as the rest of the cycle's does.
      connections_(background_ ? 1 : std::clamp(connections, 1, kMaxConnections)),
      cycle_stop_(std::move(cycle), [this] { stop_.request_stop(); }) {}

DownloadPool::~DownloadPool() {
  stop_.request_stop();
  std::vector<std::jthread> workers;
  {
    base::UniqueLock lock(mu_);
    workers.swap(workers_);
  }
  for (std::jthread& w : workers) w.join();
}

void DownloadPool::Prefetch(const std::string& staging, std::int64_t version_id,
                            std::map<std::string, std::string> kept) {
  base::UniqueLock lock(mu_);
  if (jobs_.contains({staging, version_id})) return;
  Job& job = jobOf(staging, version_id);
  for (auto& [path, hash] : kept) job.kept.emplace(dcs::NameKey(path), std::move(hash));
  job.list = Job::kWanted;
  startWorkers();
  changed_.notify_all();
}

std::optional<std::vector<api::VersionFile>> DownloadPool::TakeFiles(const std::string& staging,
                                                                     std::int64_t version_id) {
  base::UniqueLock lock(mu_);
  auto it = jobs_.find({staging, version_id});
  if (it == jobs_.end()) return std::nullopt;
  Job& job = *it->second;
  // The installer has reached this livery: its list goes before all other work, and is waited
  // for rather than asked for again.
  shown_ = &job;
  shown_in_place_ = 0;
  changed_.notify_all();
  changed_.wait(lock, stop_.get_token(), [&]() CRV_REQUIRES(mu_) {
    return job.list != Job::kWanted && job.list != Job::kFetching;
  });
  if (job.list != Job::kHave) return std::nullopt;
  job.list = Job::kHandedOver;
  return std::move(job.files);
}

Result<std::map<std::string, StagedBlob>> DownloadPool::Fetch(std::stop_token stop,
                                                              const std::string& staging,
                                                              std::int64_t version_id,
                                                              const std::vector<WantedBlob>& blobs,
                                                              std::int64_t in_place) {
  const std::stop_callback stop_all(stop, [this] { stop_.request_stop(); });
  base::UniqueLock lock(mu_);
  Job& job = jobOf(staging, version_id);
  job.forgotten = false;
  std::vector<Blob*> wanted;
  for (const WantedBlob& w : blobs) {
    Blob& b = blobOf(job, w);
    // Work dropped after a failure of another blob is wanted now.
    if (b.state == Blob::kDropped) b.state = Blob::kWaiting;
    wanted.push_back(&b);
  }
  shown_ = &job;
  shown_in_place_ = in_place;
  told(job, 0);
  startWorkers();
  changed_.notify_all();
  const bool all_finished = changed_.wait(lock, stop_.get_token(), [&]() CRV_REQUIRES(mu_) {
    return std::ranges::all_of(
        wanted, [](const Blob* b) { return b->state == Blob::kDone || b->state == Blob::kFailed; });
  });
  shown_ = nullptr;
  if (!all_finished) return Fail(Error(kCancelled, "download cancelled"));
  std::map<std::string, StagedBlob> out;
  for (const Blob* b : wanted) {
    if (b->state == Blob::kFailed) return Fail(*b->error);
    out.emplace(b->want.hash, b->staged);
  }
  return out;
}

void DownloadPool::Forget(const std::string& staging) {
  base::UniqueLock lock(mu_);
  std::vector<Job*> idle;
  for (auto it = jobs_.lower_bound({staging, std::numeric_limits<std::int64_t>::min()});
       it != jobs_.end() && it->first.first == staging; ++it) {
    drop(*it->second);
    if (it->second->running == 0) idle.push_back(it->second.get());
  }
  for (Job* job : idle) finished(*job);
}

void DownloadPool::startWorkers() {
  while (static_cast<int>(workers_.size()) < connections_) {
    workers_.emplace_back([this] { work(stop_.get_token()); });
  }
}

DownloadPool::Job& DownloadPool::jobOf(const std::string& staging, std::int64_t version_id) {
  for (auto it = jobs_.lower_bound({staging, std::numeric_limits<std::int64_t>::min()});
       it != jobs_.end() && it->first.first == staging; ++it) {
    if (it->first.second != version_id) drop(*it->second);  // another version's plan is over
  }
  auto [it, made] = jobs_.try_emplace({staging, version_id});
  if (made) {
    it->second = std::make_unique<Job>();
    it->second->staging = staging;
    it->second->version_id = version_id;
    order_.push_back(it->second.get());
  }
  return *it->second;
}

void DownloadPool::drop(Job& job) {
  if (shown_ == &job) shown_ = nullptr;
  job.forgotten = true;
  if (job.list == Job::kWanted) job.list = Job::kNotWanted;
  for (Blob& b : job.blobs) {
    if (b.state == Blob::kWaiting) b.state = Blob::kDropped;
  }
}

DownloadPool::Blob& DownloadPool::blobOf(Job& job, const WantedBlob& blob) {
  for (Blob& b : job.blobs) {
    if (b.want.hash == blob.hash) return b;
  }
  Blob& b = job.blobs.emplace_back();
  b.want = blob;
  return b;
}

std::optional<DownloadPool::Task> DownloadPool::next() {
  auto waiting = [](Job& job) -> Blob* {
    for (Blob& b : job.blobs) {
      if (b.state == Blob::kWaiting) return &b;
    }
    return nullptr;
  };
  if (shown_ != nullptr && !shown_->forgotten) {
    if (shown_->list == Job::kWanted) return Task{shown_, nullptr};
    if (Blob* b = waiting(*shown_)) return Task{shown_, b};
  }
  for (Job* job : order_) {
    if (job->forgotten) continue;
    if (job->list == Job::kWanted) return Task{job, nullptr};
    if (Blob* b = waiting(*job)) return Task{job, b};
  }
  return std::nullopt;
}

void DownloadPool::work(std::stop_token stop) {
  // The downloads, and the hashing of what they bring, work at the priority of the cycle.
  const platform::BackgroundScope scope(background_);
  BlobFetcher fetcher(api_, fs_, progress_);
  base::UniqueLock lock(mu_);
  for (;;) {
    std::optional<Task> task;
    if (!changed_.wait(lock, stop,
                       [&]() CRV_REQUIRES(mu_) { return (task = next()).has_value(); })) {
      return;
    }
    Job& job = *task->job;
    ++job.running;
    if (task->blob == nullptr) {
      job.list = Job::kFetching;
      lock.unlock();
      fetchList(stop, job);
    } else {
      task->blob->state = Blob::kRunning;
      lock.unlock();
      fetchBlob(stop, job, *task->blob, fetcher);
    }
    lock.lock();
    --job.running;
    finished(job);
    changed_.notify_all();
  }
}

void DownloadPool::fetchList(std::stop_token stop, Job& job) {
  auto listed = api_.VersionFiles(stop, job.version_id);
  base::UniqueLock lock(mu_);
  if (!listed) {
    // The installer asks for the list itself and meets the failure there.
    job.list = Job::kNotWanted;
    return;
  }
  job.files = std::move(*listed);
  job.list = Job::kHave;
  if (job.forgotten) return;
  for (const api::VersionFile& f : job.files) {
    // What the installer would refuse is never fetched.
    if (!isHex64(f.Hash) || f.Size < 0) continue;
    auto kept = job.kept.find(dcs::NameKey(f.Path));
    if (kept == job.kept.end() || kept->second != f.Hash) blobOf(job, {f.Hash, f.Size});
  }
}

void DownloadPool::fetchBlob(std::stop_token stop, Job& job, Blob& blob, BlobFetcher& fetcher) {
  const std::string label = "blob " + shortHash(blob.want.hash);
  auto attempt = [&]() -> Result<StagedBlob> {
    if (!isHex64(blob.want.hash)) return Fail(Error(label + ": server sent an invalid hash"));
    if (auto r = fs_.MakeDirs(job.staging, 0755); !r) return Fail(r.error());
    const std::string dest = base::path::Join(job.staging, blob.want.hash);
    Watcher watcher(*this, job, blob);
    auto got = fetcher.Fetch(stop, blob.want.hash, dest, blob.want.size, watcher);
    if (!got) return Fail(got.error());
    if (*got != blob.want.hash) {
      static_cast<void>(fs_.RemoveFile(dest));
      return Fail(Error(fmt::format("{} failed verification; will retry", label)));
    }
    StagedBlob staged{dest, blob.want.size, 0, 0};
    if (auto info = fs_.Lstat(dest)) {
      staged.size = info->size;
      staged.mtime_ns = info->mtime_ns;
    }
    return staged;
  };
  Result<StagedBlob> got = attempt();
  base::UniqueLock lock(mu_);
  ++blob.tries;
  if (got) {
    job.counted += blob.want.size - blob.counted;
    blob.counted = blob.want.size;
    told(job, 0);
    blob.staged = std::move(*got);
    blob.staged.moved = blob.moved;
    blob.state = Blob::kDone;
    return;
  }
  const bool cancelled = got.error().Is(kCancelled) || stop.stop_requested();
  if (!cancelled && blob.tries < kTries) {
    blob.state = Blob::kWaiting;
    return;
  }
  blob.error = got.error().text().starts_with(label) ? got.error() : got.error().Wrap(label);
  blob.state = Blob::kFailed;
  // Planned ahead, the livery cannot be installed in this cycle: what is left of it waits
  // until the installer asks for it. The installer's own wait sees every blob to its end.
  if (&job == shown_) return;
  for (Blob& b : job.blobs) {
    if (b.state == Blob::kWaiting) b.state = Blob::kDropped;
  }
}

void DownloadPool::finished(Job& job) {
  if (!job.forgotten || job.running > 0) return;
  std::erase(order_, &job);
  jobs_.erase({job.staging, job.version_id});
}

void DownloadPool::told(const Job& job, std::int64_t moved) {
  std::optional<std::int64_t> done;
  if (&job == shown_) done = shown_in_place_ + job.counted;
  if (moved > 0 || done) progress_.Fetched(moved, done);
}

}  // namespace crv::sync
