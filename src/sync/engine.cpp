#include "sync/engine.h"

#include <exception>
#include <utility>

#include "base/path.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "platform/clock.h"
#include "sync/state_lock.h"

namespace crv::sync {
namespace {

using namespace std::chrono_literals;

constexpr auto kRootsProbeInterval = 30s;

std::string TimeText(std::chrono::system_clock::time_point t) {
  return base::FormatRfc3339Nano(platform::LocalTime(t));
}

}  // namespace

base::Json Status::ToJson() const {
  base::Json j = base::Json::object();
  j["linked"] = Linked;
  j["user_name"] = UserName;
  j["running"] = Running;
  j["activity"] = Activity;
  j["last_sync"] = LastSync ? TimeText(*LastSync) : std::string(base::kZeroTimeText);
  j["last_error"] = LastError;
  j["pools"] = Pools;
  j["installed"] = Installed;
  j["pending"] = Pending;
  j["conflicts"] = Conflicts;
  j["bytes_down"] = BytesDown;
  j["bytes_up"] = BytesUp;
  j["latest_agent"] = LatestAgent;
  j["roots"] = Roots ? base::Json(*Roots) : base::Json(nullptr);
  return j;
}

api::SyncResponse cloneSync(const api::SyncResponse& answer) {
  // The records hold their lists by value, so a copy shares nothing with the held answer.
  return answer;
}

std::vector<std::string> variantNames(const std::vector<dcs::Root>& roots) {
  std::vector<std::string> names;
  names.reserve(roots.size());
  for (const dcs::Root& r : roots) names.push_back(r.Variant);
  return names;
}

std::chrono::nanoseconds cycleGap(std::int64_t poll_minutes,
                                  std::chrono::system_clock::time_point wall, const Timing& t) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  return poll_minutes * t.minute + (since_epoch % 30) * t.second;
}

Engine::Engine(config::Config& cfg, state::State& st, api::Client& api, platform::FileSystem& fs,
               sync::Log& log, std::string version, Timing timing)
    : Cfg(cfg), St(st), API(api), FS(fs), Log(log), Ver(std::move(version)),
      timing_(std::move(timing)),
      trash_(fs, base::path::Join(config::Dir(), "trash"), timing_.wall),
      installer_(api, st, fs, log, *this, trash_, config::Dir(), Ver),
      reconciler_(st, fs, log, *this, installer_, Ver) {}

std::unique_ptr<Engine> Engine::New(config::Config& cfg, state::State& st, api::Client& api,
                                    platform::FileSystem& fs, sync::Log& log, std::string version,
                                    Timing timing) {
  std::unique_ptr<Engine> e(
      new Engine(cfg, st, api, fs, log, std::move(version), std::move(timing)));
  std::lock_guard lock(e->mu);
  e->status.Linked = !cfg.Token().empty();
  return e;
}

void Engine::Run(std::stop_token run) {
  pruneTrash();
  auto next = std::chrono::steady_clock::now() + timing_.first_cycle;
  for (;;) {
    {
      std::unique_lock lock(trigger_mu_);
      const bool requested = trigger_cv_.wait_until(lock, run, next, [&] { return trigger_pending_; });
      if (run.stop_requested()) return;
      if (requested) trigger_pending_ = false;
    }
    try {
      // Without a device token nothing is sent; a completed link asks for a cycle.
      if (!Cfg.Token().empty()) cycle(run);
    } catch (const std::exception& e) {
      Log.Printf("run loop panic: {}", e.what());
    } catch (...) {
      Log.Printf("run loop panic: {}", "unknown fault");
    }
    next = std::chrono::steady_clock::now() +
           cycleGap(Cfg.PollMinutes, std::chrono::system_clock::now(), timing_);
  }
}

void Engine::pruneTrash() {
  try {
    trash_.Prune();
    installer_.PruneStaging(timing_.wall());
  } catch (const std::exception& e) {
    Log.Printf("trash cleanup panic: {}", e.what());
  } catch (...) {
    Log.Printf("trash cleanup panic: {}", "unknown fault");
  }
}

Reconciled Engine::reconcileLivery(std::stop_token run,
                                   const std::set<std::string>& excluded_aircraft,
                                   const std::set<std::int64_t>& excluded_liveries,
                                   std::map<std::string, std::int64_t>& names_seen,
                                   const api::SyncPool& pool, const api::SyncLivery& livery) {
  return reconciler_.Reconcile(run, Roots(), excluded_aircraft, excluded_liveries, names_seen,
                               pool, livery);
}

void Engine::forget(std::int64_t pool_id, const api::SyncLivery& livery) {
  reconciler_.Forget(pool_id, livery);
}

void Engine::Trigger() {
  {
    std::lock_guard lock(trigger_mu_);
    trigger_pending_ = true;
  }
  trigger_cv_.notify_all();
}

void Engine::RootsChanged() {
  {
    std::lock_guard lock(mu);
    rootsProbe.reset();
    rootsCache.clear();
    rootsCached = false;
    cycled = false;
  }
  Trigger();
}

sync::Status Engine::Status() {
  sync::Status copy;
  bool due = false;
  {
    std::lock_guard lock(mu);
    copy = status;
    if (cycled) return copy;
    const auto now = timing_.now();
    if (!rootsProbe || now - *rootsProbe > kRootsProbeInterval) {
      rootsProbe = now;
      due = true;
    }
  }
  if (due) {
    const auto [extra, disabled] = Cfg.Dirs();
    if (auto found = dcs::DiscoverRoots(extra, disabled, FS)) {
      std::lock_guard lock(mu);
      rootsCache = variantNames(*found);
      rootsCached = true;
    }
  }
  std::lock_guard lock(mu);
  if (rootsCached) copy.Roots = rootsCache;
  return copy;
}

std::shared_ptr<const api::SyncResponse> Engine::LastSync() const {
  std::lock_guard lock(mu);
  return lastSync;
}

std::vector<dcs::Root> Engine::Roots() const {
  std::lock_guard lock(mu);
  return roots;
}

std::optional<std::vector<PoolView>> Engine::PoolViews() const {
  const auto answer = LastSync();
  if (!answer) return std::nullopt;
  return poolViews(*answer, St);
}

Result<std::vector<dcs::Livery>> Engine::LocalLiveries() const {
  const auto [extra, disabled] = Cfg.Dirs();
  auto found = dcs::DiscoverRoots(extra, disabled, FS);
  if (!found) return Fail(found.error());
  std::vector<dcs::Livery> all;
  for (const dcs::Root& root : *found) {
    auto liveries = dcs::Scan(root, FS);
    if (!liveries) return Fail(liveries.error());
    for (auto& l : *liveries) all.push_back(std::move(l));
  }
  return all;
}

void Engine::SetActivity(const std::string& text) {
  std::lock_guard lock(mu);
  status.Activity = text;
}

void Engine::AddBytesDown(std::int64_t n) {
  std::lock_guard lock(mu);
  status.BytesDown += n;
}

void Engine::AddBytesUp(std::int64_t n) {
  std::lock_guard lock(mu);
  status.BytesUp += n;
}

void Engine::cycle(std::stop_token run) {
  auto finish = [this] {
    std::lock_guard lock(mu);
    status.Running = false;
    status.Activity.clear();
    status.LastSync = std::chrono::system_clock::now();
  };
  try {
    {
      std::lock_guard lock(mu);
      status.Running = true;
      status.LastError.clear();
    }
    if (auto r = cycleErr(run); !r) {
      Log.Printf("sync error: {}", r.error());
      std::lock_guard lock(mu);
      status.LastError = r.error().text();
      if (api::IsStatus(r.error(), 401)) status.Linked = false;
    }
    finish();
  } catch (const std::exception& e) {
    // A fault of the program must not end the agent: it is logged and the next cycle runs.
    Log.Printf("sync cycle panic: {}", e.what());
    std::unique_lock lock(mu, std::try_to_lock);
    if (lock.owns_lock()) {
      status.Running = false;
      status.Activity.clear();
      status.LastError = std::string("internal error: ") + e.what();
      status.LastSync = std::chrono::system_clock::now();
    }
  } catch (...) {
    Log.Printf("sync cycle panic: {}", "unknown fault");
    std::unique_lock lock(mu, std::try_to_lock);
    if (lock.owns_lock()) {
      status.Running = false;
      status.Activity.clear();
      status.LastError = "internal error: unknown fault";
      status.LastSync = std::chrono::system_clock::now();
    }
  }
}

Result<std::shared_ptr<const api::SyncResponse>> Engine::choose(std::stop_token run,
                                                                api::SyncResponse answer) {
  if (!answer.NotModified) {
    lastSync = std::make_shared<const api::SyncResponse>(std::move(answer));
    return lastSync;
  }
  if (lastSync) return lastSync;
  // The tag came from the state file but this process holds no answer: fetch it whole.
  auto full = API.Sync(run, "");
  if (!full) return Fail(full.error());
  lastSync = std::make_shared<const api::SyncResponse>(std::move(*full));
  return lastSync;
}

Result<> Engine::cycleErr(std::stop_token run) {
  // 1. Folders.
  const auto [extra, disabled] = Cfg.Dirs();
  auto found = dcs::DiscoverRoots(extra, disabled, FS);
  if (!found) return Fail(found.error());
  const std::vector<std::string> variants = variantNames(*found);
  {
    std::lock_guard lock(mu);
    roots = *found;
    status.Roots = variants;
    cycled = true;
  }

  // 2-3. Hello.
  SetActivity("contacting server");
  auto hello = API.Hello(run, variants);
  if (!hello) {
    if (api::IsStatus(hello.error(), 401)) static_cast<void>(Cfg.SetToken(""));
    return Fail(hello.error());
  }
  {
    std::lock_guard lock(mu);
    status.Linked = true;
    status.UserName = hello->UserName;
    status.LatestAgent = hello->LatestAgent;
  }

  // 4-5. Fetch with the entity tag.
  std::string etag;
  {
    StateLock lock(St);
    etag = St.LastETag;
  }
  auto fetched = API.Sync(run, etag);
  if (!fetched) return Fail(fetched.error());

  // 6. The answer in use, and the cycle's own copy of it.
  api::SyncResponse work;
  {
    std::lock_guard lock(mu);
    auto chosen = choose(run, std::move(*fetched));
    if (!chosen) return Fail(chosen.error());
    status.Pools = static_cast<std::int64_t>((*chosen)->Pools.size());
    work = cloneSync(**chosen);
  }
  // 7.
  {
    StateLock lock(St);
    St.LastETag = work.ETag;
  }

  // 8-9. Publishing; what was committed is fetched once more so it is reconciled now. A
  // failure there is one share's and never the cycle's: the liveries are still brought in.
  published = 0;
  if (auto r = processShares(run, work); !r) Log.Printf("publishing failed: {}", r.error());
  if (published > 0) {
    auto again = API.Sync(run, "");
    if (again && !again->NotModified) {
      auto held = std::make_shared<const api::SyncResponse>(std::move(*again));
      {
        std::lock_guard lock(mu);
        lastSync = held;
        status.Pools = static_cast<std::int64_t>(held->Pools.size());
      }
      work = cloneSync(*held);
      StateLock lock(St);
      St.LastETag = work.ETag;
    }
  }

  // 10-11. Every pool livery, and each pool's report.
  std::map<std::string, std::int64_t> names_seen;
  std::int64_t installed = 0, pending = 0, conflicts = 0;
  for (const api::SyncPool& pool : work.Pools) {
    std::set<std::string> excluded_aircraft;
    std::set<std::int64_t> excluded_liveries;
    for (const api::SyncExclusion& x : pool.Exclusions) {
      if (x.Aircraft) excluded_aircraft.insert(base::LowerUnicode(*x.Aircraft));
      if (x.LiveryID) excluded_liveries.insert(*x.LiveryID);
    }
    std::vector<api::StateItem> items;
    for (const api::SyncLivery& livery : pool.Liveries) {
      if (livery.Status != api::kLiveryActive || livery.VersionID == 0) {
        forget(pool.PoolID, livery);
        continue;
      }
      const Reconciled r = reconcileLivery(run, excluded_aircraft, excluded_liveries, names_seen,
                                           pool, livery);
      api::StateItem item;
      item.LiveryID = livery.ID;
      if (r.installed_version != 0) item.InstalledVersionID = r.installed_version;
      item.State = r.state;
      items.push_back(std::move(item));
      if (r.state == kInstalled) ++installed;
      if (r.state == kPending) ++pending;
      if (r.state == kConflict) ++conflicts;
      if (run.stop_requested()) return Fail(Error(kCancelled, "sync cancelled"));
    }
    if (auto r = API.ReportState(run, pool.PoolID, items); !r) {
      Log.Printf("state report failed for pool {}: {}", pool.PoolID, r.error());
    }
  }

  // 12-14. Save, counters.
  Result<> saved;
  {
    StateLock lock(St);
    St.LastSync = base::FormatRfc3339(platform::LocalTime(std::chrono::system_clock::now()));
    saved = St.Save();
  }
  {
    std::lock_guard lock(mu);
    status.Installed = installed;
    status.Pending = pending;
    status.Conflicts = conflicts;
  }
  return saved;
}

}  // namespace crv::sync
