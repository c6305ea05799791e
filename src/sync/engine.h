#pragma once

// The engine: the agent's worker. One task runs its loop for the life of the process; shortly
// after start, then every few minutes or at once when asked, it runs a sync cycle: find the
// enabled DCS folders, greet the service, fetch the pools (cheaply when nothing changed),
// publish the user's shares, bring every pool livery into the DCS folders, report per pool
// what is installed and save the state. It also keeps the status record the control page
// polls.
//
// The work on liveries lives in steps, each a class of its own with its dependencies passed
// in (Trash, Installer, Reconciler; publishing in publish.cpp); the engine owns them, runs
// them in the cycle's order and keeps the status they report through Progress.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "dcs/livery.h"
#include "dcs/roots.h"
#include "state/state.h"
#include "platform/fs.h"
#include "sync/installer.h"
#include "sync/log.h"
#include "sync/progress.h"
#include "sync/reconciler.h"
#include "sync/trash.h"
#include "sync/views.h"

namespace crv::sync {

// What the control page shows about the engine.
struct Status {
  bool Linked = false;
  std::string UserName;
  bool Running = false;
  std::string Activity;  // "contacting server", "downloading ...", "uploading ..."; empty between cycles
  std::optional<std::chrono::system_clock::time_point> LastSync;  // absent before the first cycle
  std::string LastError;
  std::int64_t Pools = 0;
  std::int64_t Installed = 0;
  std::int64_t Pending = 0;
  std::int64_t Conflicts = 0;
  std::int64_t BytesDown = 0;
  std::int64_t BytesUp = 0;
  std::string LatestAgent;
  // Variant names of the enabled DCS folders; absent while no discovery has succeeded.
  std::optional<std::vector<std::string>> Roots;

  // The JSON object the page receives, keys in the order above.
  base::Json ToJson() const;
};

// The engine's clocks. Outside tests they are the real ones; tests shrink them.
struct Timing {
  // From the start of the loop to the first cycle.
  std::chrono::nanoseconds first_cycle = std::chrono::seconds(2);
  // The length of one of the settings' poll minutes, and of one second of the spread.
  std::chrono::nanoseconds minute = std::chrono::minutes(1);
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  // The clock of the status's own folder discovery.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // The clock of trash dates and ages.
  std::function<std::chrono::system_clock::time_point()> wall = std::chrono::system_clock::now;
};

// The wait from the end of one cycle to the start of the next: `poll_minutes` minutes plus
// (wall-clock nanoseconds since 1970 modulo 30) seconds, so that a squad's agents do not all
// ask the service in the same second.
std::chrono::nanoseconds cycleGap(std::int64_t poll_minutes,
                                  std::chrono::system_clock::time_point wall, const Timing& t);

class Engine final : public Progress {
 public:
  // The engine over the shared settings, state, client, file system and log. `fs` is the one
  // file system every step works through. `Linked` starts true exactly when a device token is
  // stored.
  static std::unique_ptr<Engine> New(config::Config& cfg, state::State& st, api::Client& api,
                                     platform::FileSystem& fs, Log& log, std::string version,
                                     Timing timing = {});

  // The run loop: returns when `run` is cancelled. Only this loop runs cycles, so cycles never
  // overlap. Called once, in a task of its own.
  void Run(std::stop_token run);

  // Asks for a cycle as soon as possible. Never blocks; a request made while one waits merges
  // with it.
  void Trigger();
  // The user switched a DCS folder on or off: forget the status's own discovery, then Trigger.
  void RootsChanged();

  // A copy of the status for the page. While no cycle has found the folders since start (or
  // since RootsChanged), the folders are discovered here, at most once every 30 seconds.
  sync::Status Status();
  // The last full sync answer, or nullptr before the first. A held answer is never changed;
  // a newer one replaces it as a whole.
  std::shared_ptr<const api::SyncResponse> LastSync() const;
  // The enabled DCS folders found by the latest cycle.
  std::vector<dcs::Root> Roots() const;

  // Every pool of the last sync answer with a state word per livery; absent before the first
  // answer. Reads the state under its lock; changes nothing.
  std::optional<std::vector<PoolView>> PoolViews() const;
  // Every livery folder in the enabled DCS folders, or the first failure.
  Result<std::vector<dcs::Livery>> LocalLiveries() const;

  // Starts sharing a local livery folder into a pool (or points an existing share of the same
  // pool, aircraft and name at `path`) and saves the state. The caller has checked that the
  // folder is a local, unmanaged livery folder.
  Result<> AddShare(std::int64_t pool_id, const std::string& aircraft, const std::string& name,
                    const std::string& path);
  // Stops every matching share and saves the state. An open upload session is not aborted here.
  Result<> RemoveShare(std::int64_t pool_id, const std::string& aircraft, const std::string& name);

  // Progress: the status's activity text and byte counters, each under the engine lock.
  void SetActivity(const std::string& text) override;
  void AddBytesDown(std::int64_t n) override;
  void AddBytesUp(std::int64_t n) override;

  // The shared objects, for the control page.
  config::Config& Cfg;
  state::State& St;
  api::Client& API;
  platform::FileSystem& FS;
  sync::Log& Log;
  const std::string Ver;

 private:
  Engine(config::Config& cfg, state::State& st, api::Client& api, platform::FileSystem& fs,
         sync::Log& log, std::string version, Timing timing);

  // One sync cycle with its bookkeeping; an internal fault is caught and logged here, so that
  // it never ends the process.
  void cycle(std::stop_token run);
  // The steps of a cycle; a returned failure ends it.
  Result<> cycleErr(std::stop_token run);
  // The sync answer to work on when the service answered 304: the held one, or a full fetch
  // when none is held. REQUIRES: mu held (the full fetch runs under it, so readers wait).
  Result<std::shared_ptr<const api::SyncResponse>> choose(std::stop_token run,
                                                          api::SyncResponse answer);

  // Hand-offs to the steps.
  Result<> processShares(std::stop_token run, api::SyncResponse& answer);
  Reconciled reconcileLivery(std::stop_token run, const std::set<std::string>& excluded_aircraft,
                             const std::set<std::int64_t>& excluded_liveries,
                             std::map<std::string, std::int64_t>& names_seen,
                             const api::SyncPool& pool, const api::SyncLivery& livery);
  void forget(std::int64_t pool_id, const api::SyncLivery& livery);
  // Removes old trash days and abandoned staging folders; a fault is logged, never raised.
  void pruneTrash();

  const Timing timing_;
  // The steps, in the order they are built; each keeps references to the ones above it.
  sync::Trash trash_;
  Installer installer_;
  Reconciler reconciler_;

  mutable std::mutex mu;
  sync::Status status CRV_GUARDED_BY(mu);
  std::shared_ptr<const api::SyncResponse> lastSync CRV_GUARDED_BY(mu);
  std::vector<dcs::Root> roots CRV_GUARDED_BY(mu);
  std::optional<std::chrono::steady_clock::time_point> rootsProbe CRV_GUARDED_BY(mu);
  std::vector<std::string> rootsCache CRV_GUARDED_BY(mu);
  bool rootsCached CRV_GUARDED_BY(mu) = false;  // rootsCache holds a successful discovery
  bool cycled CRV_GUARDED_BY(mu) = false;

  std::atomic<std::int32_t> published{0};

  // The request queue with room for one.
  std::mutex trigger_mu_;
  std::condition_variable_any trigger_cv_;
  bool trigger_pending_ CRV_GUARDED_BY(trigger_mu_) = false;
};

// A copy of `answer` that the cycle may change freely.
api::SyncResponse cloneSync(const api::SyncResponse& answer);
// The Variant of each root, in order.
std::vector<std::string> variantNames(const std::vector<dcs::Root>& roots);

}  // namespace crv::sync
