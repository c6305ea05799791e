#pragma once

// The engine: the agent's worker. One task runs its loop for the life of the process; shortly
// after start, then every few minutes or at once when asked, it runs a sync cycle: find the
// enabled DCS folders, greet the service, fetch the pools (cheaply when nothing changed),
// publish the user's shares, bring every pool livery into the DCS folders, report per pool
// what is installed and save the state. It also keeps the status record the control page
// polls.
//
// The work on liveries lives in steps, each a class of its own with its dependencies passed
// in (Trash, Installer, Reconciler, Publisher); the engine owns them, runs them in the
// cycle's order and keeps the status they report through Progress.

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
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "dcs/livery.h"
#include "dcs/roots.h"
#include "state/state.h"
#include "platform/fs.h"
#include "sync/game_watch.h"
#include "sync/held_files.h"
#include "sync/download_pool.h"
#include "sync/installer.h"
#include "sync/journal.h"
#include "sync/local_list.h"
#include "sync/log.h"
#include "sync/name_claims.h"
#include "sync/progress.h"
#include "sync/publisher.h"
#include "sync/rate_limit.h"
#include "sync/reconciler.h"
#include "sync/transfer.h"
#include "sync/trash.h"
#include "sync/trash_list.h"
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
  // The bytes moving now; absent when nothing moves.
  std::optional<TransferView> Transfer;
  // The last cycle's failure in plain words; empty when it succeeded.
  std::string Problem;
  // When the next cycle is planned (a retry after a failure); absent when none is.
  std::optional<std::chrono::system_clock::time_point> NextCheck;
  // Liveries whose last install failed, until they succeed.
  std::vector<Failure> Failed;
  // What happened lately, newest first.
  std::vector<Event> Recent;
  // Liveries installed or updated since the agent started, or since it saw the game start.
  std::int64_t Arrived = 0;
  // DCS runs on this PC.
  bool GameRunning = false;
  // The download limit in force while the game runs, in KiB/s (0: paused); absent at full
  // speed.
  std::optional<std::int64_t> SlowedKbps;
  // The user asked for full speed until the game ends.
  bool FullSpeed = false;
  // Told once: the state file was damaged at start and set aside, so the shares are gone.
  // Empty once the user has dismissed it, and when nothing was lost.
  std::string StateNotice;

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
// The wait before trying again after `failures` failed cycles in a row (a cycle fails when it
// returns a failure or an install in it failed): 30 seconds, then 1, 2 and 5 minutes, never
// more than the poll interval, with the same spread as cycleGap; from the fifth on, cycleGap.
std::chrono::nanoseconds retryGap(int failures, std::int64_t poll_minutes,
                                  std::chrono::system_clock::time_point wall, const Timing& t);

// The settings the control page shows and the port it is served on.
struct PageSettings {
  std::string DeviceName;
  std::int64_t PollMinutes = 0;
  std::string ServerURL;
  std::int64_t UIPort = 0;
};

// The failure of switching a path that is not one of this PC's DCS folders.
extern const ErrorKind kNotADcsFolder;
// The failure of naming a day the trash does not hold.
extern const ErrorKind kNoSuchDay;

// The engine is the one door to the agent's work: the control page asks it questions and
// gives it commands through the methods below and never reaches the settings, the state, the
// service client or the file system behind it.
class Engine final : public Progress {
 public:
  // The engine over the shared settings, state, client, file system and log. `fs` is the one
  // file system every step works through; `agent_dir` holds the trash and staging folders.
  // `Linked` starts true exactly when a device token is stored.
  // `game` tells whether DCS runs (the real process list outside tests).
  static std::unique_ptr<Engine> New(config::Config& cfg, state::State& st, api::Client& api,
                                     platform::FileSystem& fs, Log& log, std::string version,
                                     const std::string& agent_dir, Timing timing = {},
                                     GameWatch::Probe game = gameProcessRuns);

  // The run loop: returns when `run` is cancelled. Only this loop runs cycles, so cycles never
  // overlap. Called once, in a task of its own.
  void Run(std::stop_token run);

  // Asks for a cycle as soon as possible. Never blocks; a request made while one waits merges
  // with it.
  void Trigger();
  // A DCS folder was switched on or off: forget the status's own discovery, then Trigger.
  void RootsChanged();

  // A copy of the status for the page. While no cycle has found the folders since start (or
  // since a folder was switched), the folders are discovered here, at most once every 30
  // seconds.
  sync::Status Status();
  // The last full sync answer, or nullptr before the first. A held answer is never changed;
  // a newer one replaces it as a whole.
  std::shared_ptr<const api::SyncResponse> LastSync() const;
  // The enabled DCS folders found by the latest cycle.
  std::vector<dcs::Root> Roots() const;

  // Every pool of the last sync answer with a state word per livery; absent before the first
  // answer. Reads the state under its lock; changes nothing.
  std::optional<std::vector<PoolView>> PoolViews() const;
  // The user's shares and the conflict records, as they are now.
  LocalRecords SharesAndConflicts() const;
  // Every livery folder in the enabled DCS folders, or the first failure.
  Result<LiveryList> LocalLiveries() const;
  // Every DCS folder on this PC with its switch, or the failure to look.
  Result<std::vector<dcs::RootInfo>> AllRoots() const;
  // Switches the DCS folder at `path` (compared as folder keys) on or off, saves the
  // settings, logs it and asks for a cycle that finds the folders again. Fails with
  // kNotADcsFolder when `path` is none of this PC's DCS folders, or with the failure to look
  // or to save ("could not save the setting: ...").
  Result<> SwitchRoot(const std::string& path, bool enabled);

  // Starts sharing a local livery folder into a pool (or points an existing share of the same
  // pool, aircraft and name at `path`) and saves the state. The caller has checked that the
  // folder is a local, unmanaged livery folder.
  Result<> AddShare(std::int64_t pool_id, const std::string& aircraft, const std::string& name,
                    const std::string& path);
  // Stops every matching share and saves the state. An open upload session is not aborted here.
  Result<> RemoveShare(std::int64_t pool_id, const std::string& aircraft, const std::string& name);

  // What the trash holds, newest day first.
  TrashList TrashContents() const;
  // The folder of `day` when it is one of the trash's own days; kNoSuchDay for anything else.
  Result<std::string> TrashDayFolder(const std::string& day) const;
  // Removes every day of the trash, at the user's request.
  Result<> EmptyTrash();
  // The Liveries folder of the DCS folder at `path` (compared as folder keys; the DCS folder
  // itself while it has no Liveries folder yet), or kNotADcsFolder.
  Result<std::string> LiveriesFolder(const std::string& path) const;

  // What the page shows of the settings.
  PageSettings Settings() const;
  // True when a device token is stored (the PC is linked, or its link is being checked).
  bool HasToken() const;
  // Asks the service for a link code for this PC; only the token's hash travels.
  Result<api::LinkStart> LinkStart(std::stop_token stop, const std::string& token_hash) const;
  // Asks the service whether `code` was completed: the account when it was, nullopt while not.
  Result<std::optional<api::LinkResult>> LinkPoll(std::stop_token stop,
                                                  const std::string& code) const;
  // Stores the device token sealed (an empty one unlinks).
  Result<> SetToken(const std::string& token);

  // The last `n` lines of the agent's log, oldest first.
  std::vector<std::string> LogTail(std::size_t n) const;
  // Adds a line to the agent's log.
  template <typename... Args>
  void Note(fmt::format_string<Args...> format, Args&&... args) {
    log_.Printf(format, std::forward<Args>(args)...);
  }

  // Transfers at full speed until the game ends, at the user's request; the limit returns
  // with the next game.
  void FullSpeedWhilePlaying();

  // The user has read the status's notice of a damaged state file.
  void DismissStateNotice();

  // Called from the engine's thread after a cycle in which liveries arrived, with the whole
  // message ("3 liveries arrived from ... Restart DCS to see them."), unless the settings'
  // "notify" is off. Set once, before Run.
  void OnArrivals(std::function<void(const std::string& message)> notify);

  // Progress: the status's activity, transfer, byte counters and journal, each under the
  // engine lock.
  void SetActivity(const std::string& text) override;
  void SetLeft(bool up, std::int64_t liveries) override;
  void StartTransfer(bool up, const std::string& aircraft, const std::string& name,
                     std::int64_t total) override;
  void PieceStarted(std::int64_t in_place) override;
  void Moved(std::int64_t n) override;
  void PieceDone(std::int64_t size) override;
  void EndTransfer() override;
  void Fetched(std::int64_t moved, std::optional<std::int64_t> done) override;
  void Record(Event event) override;
  // Paces transfers while the game runs (see Status::SlowedKbps); uploads get a quarter of
  // the download limit.
  bool Throttle(bool up, std::int64_t n) override;

 private:
  Engine(config::Config& cfg, state::State& st, api::Client& api, platform::FileSystem& fs,
         sync::Log& log, std::string version, const std::string& agent_dir, Timing timing,
         GameWatch::Probe game);

  // Looks whether the game runs (at most every few seconds) and keeps it in the status; the
  // game starting begins a new count of what arrived, its end ends the user's full speed.
  // Returns whether it runs.
  bool watchGame() CRV_EXCLUDES(mu);
  // The byte rate transfers in direction `up` may take now; nullopt for no limit.
  std::optional<std::int64_t> rateNow(bool up) CRV_EXCLUDES(mu);
  // Waits like waitForTrigger; while an install waits for the game, looks every few seconds
  // whether the game ended and returns as soon as it did.
  void waitForNext(std::stop_token run, std::chrono::steady_clock::time_point until);

  // Runs `work`; a fault of the program (an exception) is logged as "<what> panic: ..." and
  // returned as text instead of ending the agent.
  std::optional<std::string> catchFault(std::string_view what, const std::function<void()>& work);

  // One sync cycle with its bookkeeping; an internal fault is caught and logged here, so that
  // it never ends the process. True when the cycle succeeded and no install in it failed.
  bool cycle(std::stop_token run);
  // The steps of a cycle, in order; a returned failure ends it.
  Result<> cycleErr(std::stop_token run);
  // Finds the enabled DCS folders and keeps them for the status and the cycle.
  Result<std::vector<dcs::Root>> findRoots();
  // Greets the service with the folders' variants; a refused token is forgotten.
  Result<> greet(std::stop_token run, const std::vector<std::string>& variants);
  // Fetches the pools with the stored entity tag and returns the cycle's own copy of the
  // answer in use; the tag of that answer is stored.
  Result<api::SyncResponse> fetchPools(std::stop_token run);
  // The sync answer to work on: `answer` itself, held from now on, or the held one when the
  // service answered 304; nullptr after a 304 when none is held. No service call: readers of
  // the status wait for mu.
  std::shared_ptr<const api::SyncResponse> choose(api::SyncResponse answer) CRV_REQUIRES(mu);
  // Publishes the user's shares; when a version was committed, the pools are fetched once
  // more into `work` so that it is reconciled in this cycle. A failure is one share's and
  // never the cycle's.
  void publish(std::stop_token run, api::SyncResponse& work);
  // Reconciles every pool livery and reports each pool's state; fails only when cancelled.
  // An install failure is kept in the journal until the livery no longer needs it.
  Result<> reconcilePools(std::stop_token run, const api::SyncResponse& work);
  // The (pool, livery) pairs of `work` that some enabled folder lacks in their version, as the
  // managed records tell, among the holders of their names: what this cycle will likely
  // download.
  std::set<std::pair<std::int64_t, std::int64_t>> toFetch(const api::SyncResponse& work,
                                                          const std::vector<dcs::Root>& enabled,
                                                          const NameClaims& claims);
  // Plans the liveries of `due` with `downloads`, in the order the cycle reaches them, each
  // with what its first folder to fill holds already (its managed record). A livery shared
  // from this PC, or whose folder is there without a record (it may be the user's, or be
  // adopted), is left to its install.
  void planDownloads(const api::SyncResponse& work, const std::vector<dcs::Root>& enabled,
                     const std::set<std::pair<std::int64_t, std::int64_t>>& due,
                     DownloadPool& downloads);
  // Saves the state with the time of this sync.
  Result<> saveState();

  // Plans the next cycle `gap` from now, for the status.
  void setNextCheck(std::chrono::nanoseconds gap);
  // The status's live parts: the transfer and the journal's records.
  void fillLive(sync::Status& copy) const CRV_REQUIRES(mu);

  // Waits until a cycle is asked for (taking the request), `until` passes or `run` is
  // cancelled. True when a cycle was asked for.
  bool waitForTrigger(std::stop_token run, std::chrono::steady_clock::time_point until)
      CRV_EXCLUDES(trigger_mu_);
  // Removes old trash days and abandoned staging folders; a fault is logged, never raised.
  void pruneTrash();

  config::Config& cfg_;
  state::State& st_;
  api::Client& api_;
  platform::FileSystem& fs_;
  sync::Log& log_;
  const std::string version_;
  const Timing timing_;
  GameWatch game_;
  // The run loop's stop, for the waits of paced transfers; set before the first cycle.
  std::stop_token runStop_;
  // The steps, in the order they are built; each keeps references to the ones above it.
  sync::Trash trash_;
  HeldFiles held_;
  Installer installer_;
  Reconciler reconciler_;
  Publisher publisher_;
  // Used from the engine's thread only, by the transfers of its cycles.
  RateLimit downPace_;
  RateLimit upPace_;
  // The user's livery folders as the page lists them, kept between its calls.
  mutable LocalList local_;

  mutable std::mutex mu;
  sync::Status status CRV_GUARDED_BY(mu);
  std::shared_ptr<const api::SyncResponse> lastSync CRV_GUARDED_BY(mu);
  std::vector<dcs::Root> roots CRV_GUARDED_BY(mu);
  std::optional<std::chrono::steady_clock::time_point> rootsProbe CRV_GUARDED_BY(mu);
  std::vector<std::string> rootsCache CRV_GUARDED_BY(mu);
  bool rootsCached CRV_GUARDED_BY(mu) = false;  // rootsCache holds a successful discovery
  bool cycled CRV_GUARDED_BY(mu) = false;
  std::optional<TransferMeter> meter CRV_GUARDED_BY(mu);
  std::int64_t left[2] CRV_GUARDED_BY(mu) = {0, 0};  // SetLeft's, downward and upward
  Journal journal CRV_GUARDED_BY(mu);
  // The user's own pool liveries (pool id, livery id) whose own folder the last cycle found in
  // a DCS folder.
  std::set<std::pair<std::int64_t, std::int64_t>> usersFolders CRV_GUARDED_BY(mu);
  std::function<void(const std::string&)> onArrivals;  // set before Run, then only read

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
