#pragma once

// The engine: the agent's worker. One task runs its loop for the life of the process; shortly
// after start, then every few minutes or at once when asked, it runs a sync cycle: find the
// enabled DCS folders, greet the service, fetch the pools (cheaply when nothing changed),
// publish the user's shares, bring every pool livery into the DCS folders, report per pool
// what is installed and save the state. It also keeps the status record the control page
// polls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
#include "sync/log.h"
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

// The state words of a pool livery in a report.
inline constexpr char kInstalled[] = "installed";
inline constexpr char kPending[] = "pending";
inline constexpr char kConflict[] = "conflict";
inline constexpr char kExcluded[] = "excluded";

class Engine {
 public:
  // The engine over the shared settings, state, client and log. `Linked` starts true exactly
  // when a device token is stored.
  static std::unique_ptr<Engine> New(config::Config& cfg, state::State& st, api::Client& api,
                                     Log& log, std::string version);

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

  // Sets the status's activity text.
  void setActivity(const std::string& text);
  // Adds to the byte counters of the status.
  void addBytesDown(std::int64_t n);
  void addBytesUp(std::int64_t n);

  // The shared objects, for the control page.
  config::Config& Cfg;
  state::State& St;
  api::Client& API;
  sync::Log& Log;
  const std::string Ver;
  const std::string Trash;  // the agent directory joined with "trash"

 private:
  Engine(config::Config& cfg, state::State& st, api::Client& api, sync::Log& log,
         std::string version);

  // One sync cycle with its bookkeeping; an internal fault is caught and logged here, so that
  // it never ends the process.
  void cycle(std::stop_token run);
  // The steps of a cycle; a returned failure ends it.
  Result<> cycleErr(std::stop_token run);
  // The sync answer to work on when the service answered 304: the held one, or a full fetch
  // when none is held. REQUIRES: mu held (the full fetch runs under it, so readers wait).
  Result<std::shared_ptr<const api::SyncResponse>> choose(std::stop_token run,
                                                          api::SyncResponse answer);

  // The seams of the later steps of a cycle; see their files.
  Result<> processShares(std::stop_token run, api::SyncResponse& answer);
  struct Reconciled {
    std::string state;
    std::int64_t installed_version = 0;
  };
  Reconciled reconcileLivery(std::stop_token run, const std::set<std::string>& excluded_aircraft,
                             const std::set<std::int64_t>& excluded_liveries,
                             std::map<std::string, std::int64_t>& names_seen,
                             const api::SyncPool& pool, const api::SyncLivery& livery);
  void forget(std::int64_t pool_id, const api::SyncLivery& livery);
  void pruneTrash();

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
