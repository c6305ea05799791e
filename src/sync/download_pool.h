#pragma once

// The blob downloads of a sync cycle, run on a few connections at once. Over a line with a
// long round trip, one request after another leaves it idle most of the time; with several in
// flight a first sync of hundreds of small liveries is bound by the bytes instead.
//
// The cycle plans the liveries it will install (Prefetch) in the order it will reach them;
// the workers fetch each one's file list and then its contents, the earlier livery always
// first, so that liveries complete one after another rather than all of them half-done. The
// installer, when it reaches a livery, asks for exactly the contents it needs (Fetch): what
// was fetched ahead is taken as it is, what is missing goes before all other work, and the
// call returns once each is verified or failed. A blob that fails is tried once more at once
// (a lost connection continues from the partial file); the rest go on meanwhile.
//
// Blobs land in the livery's staging folder under their hash, verified while they arrive, as
// the installer would fetch them itself: the staging folder stays the installer's, and the
// pool writes only the blobs of the version it was asked for.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "platform/fs.h"
#include "sync/blob_fetch.h"
#include "sync/progress.h"

namespace crv::sync {

// A content a livery needs: its hash and size.
struct WantedBlob {
  std::string hash;
  std::int64_t size = 0;
};

// A content verified in staging.
struct StagedBlob {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // as it was when verified
  std::int64_t moved = 0;     // bytes that came over the network for it
};

class DownloadPool {
 public:
  static constexpr int kDefaultConnections = 4;
  static constexpr int kMaxConnections = 8;

  // `connections` (1 to kMaxConnections; others are brought into range) downloads run at
  // once; one only when made by a thread in background mode (the game runs), whose mode the
  // workers take. Every transfer stops when `cycle` is stopped or the pool is destroyed. The
  // workers start with the first work; bytes are paced by `progress`'s Throttle, all connections
  // together.
  DownloadPool(const api::Client& api, platform::FileSystem& fs, Progress& progress,
               int connections, std::stop_token cycle);
  // Stops every transfer and joins the workers.
  ~DownloadPool();
  DownloadPool(const DownloadPool&) = delete;
  DownloadPool& operator=(const DownloadPool&) = delete;

  // Plans a livery version ahead of its install, after every livery planned before: its file
  // list, then each content that is not already in place at its path (`kept`: path -> hash of
  // what the livery's folder holds there; paths that differ only in letter case are one, as
  // in a DCS folder on Windows). A livery planned twice keeps the first plan.
  void Prefetch(const std::string& staging, std::int64_t version_id,
                std::map<std::string, std::string> kept);

  // The file list of `version_id` when it was planned: fetched before all other work if it is
  // not here yet, and waited for. Nothing when it was not planned or could not be fetched;
  // the list is handed over once.
  std::optional<std::vector<api::VersionFile>> TakeFiles(const std::string& staging,
                                                         std::int64_t version_id);

  // Brings every blob of `blobs` into `staging` (<staging>/<hash>), before any work planned
  // ahead, and waits until each is verified or failed. Meanwhile the transfer shown is this
  // livery's, with `in_place` bytes already there. Returns every blob by hash, or the first
  // failure in list order, carrying the blob's short hash; kCancelled when `stop` or the
  // cycle was stopped.
  Result<std::map<std::string, StagedBlob>> Fetch(std::stop_token stop, const std::string& staging,
                                                  std::int64_t version_id,
                                                  const std::vector<WantedBlob>& blobs,
                                                  std::int64_t in_place);

  // The cycle is past this livery: work for it that has not started is dropped, and its
  // staging folder is the installer's alone once the blobs in flight have landed.
  void Forget(const std::string& staging);

 private:
  struct Blob;
  struct Job;
  class Watcher;
  // One piece of work a worker took: a job's file list, or one of its blobs.
  struct Task {
    Job* job = nullptr;
    Blob* blob = nullptr;  // null: the file list
  };

  void work(std::stop_token stop);
  // The next task: the shown livery's first, then in the order planned.
  std::optional<Task> next() CRV_REQUIRES(mu_);
  void fetchList(std::stop_token stop, Job& job) CRV_EXCLUDES(mu_);
  void fetchBlob(std::stop_token stop, Job& job, Blob& blob, BlobFetcher& fetcher)
      CRV_EXCLUDES(mu_);
  // A task is over: the job is erased once forgotten and idle.
  void finished(Job& job) CRV_REQUIRES(mu_);
  // The job of `staging` at `version_id`, made (after all others) when there is none; the
  // livery's jobs of other versions are dropped.
  Job& jobOf(const std::string& staging, std::int64_t version_id) CRV_REQUIRES(mu_);
  // Ends a job's work that has not started.
  void drop(Job& job) CRV_REQUIRES(mu_);
  // The job's entry for `blob`, added (waiting) when it holds no such hash.
  Blob& blobOf(Job& job, const WantedBlob& blob) CRV_REQUIRES(mu_);
  void startWorkers() CRV_REQUIRES(mu_);
  // Tells the progress of `moved` new bytes of `job`, with the shown livery's bytes in place
  // when it is that one. Under `mu_`, so that the figures arrive in order.
  void told(const Job& job, std::int64_t moved) CRV_REQUIRES(mu_);

  const api::Client& api_;
  platform::FileSystem& fs_;
  Progress& progress_;
  const bool background_;
  const int connections_;

  std::mutex mu_;
  std::condition_variable_any changed_;
  // By staging folder and version; and in the order planned.
  std::map<std::pair<std::string, std::int64_t>, std::unique_ptr<Job>> jobs_ CRV_GUARDED_BY(mu_);
  std::vector<Job*> order_ CRV_GUARDED_BY(mu_);
  Job* shown_ CRV_GUARDED_BY(mu_) = nullptr;  // the livery the installer waits for
  std::int64_t shown_in_place_ CRV_GUARDED_BY(mu_) = 0;
  std::vector<std::jthread> workers_ CRV_GUARDED_BY(mu_);

  // Last: a cycle stopped already stops the pool while it is being made.
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> cycle_stop_;
};

}  // namespace crv::sync
