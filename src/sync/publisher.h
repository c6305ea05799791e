#pragma once

// Publishing the user's shares: once per cycle, every share's folder is read into a manifest
// and, when the pool does not hold that content yet, sent to the service through an upload
// session (missing blobs in chunks, then a commit that creates the version). Sessions survive
// failures and restarts: the share record keeps the session id, and the next attempt asks the
// service what already arrived and sends only the rest.
//
// The user's folder is only ever read. Every change to a share is saved to the state file at
// once; the state lock is held only for those short changes, never across hashing or network
// calls. One share's failure is stored in its LastError and logged, and the others go on.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/error.h"
#include "manifest/manifest.h"
#include "platform/fs.h"
#include "state/state.h"
#include "sync/log.h"
#include "sync/progress.h"

namespace crv::sync {

// Chunks are cut at this size whatever the service announces; an empty blob is one empty
// chunk.
inline constexpr std::int64_t kChunkSize = 52'428'800;
// Attempts per chunk, one right after the other.
inline constexpr int kChunkAttempts = 3;

// The pool's livery with this aircraft folder and livery name, compared without regard to
// letter case; the first in the pool's order, or nullptr.
api::SyncLivery* findLivery(api::SyncPool& pool, std::string_view aircraft, std::string_view name);

class Publisher {
 public:
  // `chunk_size` is the size chunks are cut at; only tests pass another. Every reference must
  // outlive the publisher.
  Publisher(api::Client& api, state::State& st, platform::FileSystem& fs, Log& log,
            Progress& progress, std::int64_t chunk_size = kChunkSize);

  // Handles every share, in the state's order, on snapshots taken at the start (shares the
  // control page adds, changes or removes meanwhile are found again, or missed, by their
  // identity). Stops early, leaving the rest for the next cycle, when `run` is cancelled.
  // Each version committed is added to `answer`'s pool, so the rest of the cycle sees it.
  // Returns the number of versions committed.
  int Run(std::stop_token run, api::SyncResponse& answer);

 private:
  // An upload session as far as it got: the blobs the service still needs and what of them
  // arrived. An empty `session` means the pool already holds the content.
  struct Upload {
    std::string session;
    std::vector<std::string> to_send;
    std::set<std::string> complete;
    std::map<std::string, std::vector<std::int64_t>> received;
    std::map<std::string, std::string> local;  // blob hash -> the file in the share's folder
  };

  // Publishes one share's folder when the pool lacks its content. `share` is the snapshot.
  Result<> processShare(std::stop_token run, api::SyncPool& pool, state::Share& share);
  // The folder's manifest, built with the share's cache so that only changed files are read;
  // the updated cache is kept at once. A folder without description.lua is refused.
  Result<manifest::Manifest> readFolder(state::Share& share);
  // Resumes the share's upload session for `hash`, or opens a new one.
  Result<Upload> openSession(std::stop_token run, const api::SyncPool& pool,
                             const state::Share& share, const manifest::Manifest& m,
                             const std::string& hash);
  // Sends every blob the service lacks, as one transfer the progress is told of; returns the
  // bytes sent.
  Result<std::int64_t> sendBlobs(std::stop_token run, const state::Share& share,
                                 const manifest::Manifest& m, const Upload& up);
  // Commits the session and records the published content in the share.
  Result<api::Commit> commitSession(std::stop_token run, const state::Share& share,
                                    const std::string& session, const std::string& hash);
  // Puts the committed version (`m`, whose manifest hash is `hash`) into the cycle's copy of
  // the pool, so the rest of the cycle works on the pool as it is now.
  static void addToPool(api::SyncPool& pool, api::SyncLivery* livery, const state::Share& share,
                        const api::Commit& commit, const manifest::Manifest& m,
                        const std::string& hash);
  // Sends the chunks of one blob that are not among `received`, then marks the blob complete.
  // Returns the bytes sent.
  Result<std::int64_t> uploadBlob(std::stop_token run, const std::string& session,
                                  const std::string& hash, const std::string& file,
                                  const std::vector<std::int64_t>& received);

  // Applies `change` (none: only an existence check) to the stored share with the identity of
  // `share` and, when that changed it, saves the state file, ignoring a failure to save. False,
  // changing nothing, when that share no longer exists. Takes the state lock.
  bool updateShare(const state::Share& share,
                   const std::function<void(state::Share&)>& change = nullptr);
  void setShareError(const state::Share& share, const std::string& text);
  // Removes every share with the identity of `share` and saves the state file.
  void removeShare(const state::Share& share);

  api::Client& api_;
  state::State& st_;
  platform::FileSystem& fs_;
  Log& log_;
  Progress& progress_;
  const std::int64_t chunk_size_;
  int published_ = 0;
};

}  // namespace crv::sync
