/*
 * Runs the agent's sync loop and answers the page that shows its progress. Run sleeps until a
 * cycle is due or triggered; the cycle then finds the DCS folders, greets the service, fetches the
 * pools, publishes shares, reconciles the liveries and saves the state. The helpers built in the
 * constructor report back through methods such as StartTransfer, Moved and Record. Progress, roots
 * and the last answer are shared with page calls under mu; the persistent state st_ has its own
 * lock, and mu is released before st_ is taken. Slow work such as network calls and folder scans
 * happens outside mu so that the page stays responsive.
 */
#include "sync/engine.h"

#include "sync/exclusions.h"
#include "sync/problem.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/path.h"
#include "base/stop_context.h"
#include "base/timefmt.h"
#include "base/unique_lock.h"
#include "dcs/names.h"
#include "platform/clock.h"
#include "platform/priority.h"

namespace crv::sync {
namespace {

using namespace std::chrono_literals;

// Limits only the folder scans that Status makes itself while no cycle has yet found the roots.
constexpr auto kRootsProbeInterval = 30s;

std::string TimeText(std::chrono::system_clock::time_point t) {
  return base::FormatRfc3339Nano(platform::LocalTime(t));
}

}  // namespace

// Every key is written even when its value is absent: a missing time becomes the zero time text,
// while missing roots, transfer or slowdown become null.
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
  j["transfer"] = Transfer ? Transfer->ToJson() : base::Json(nullptr);
  j["problem"] = Problem;
  j["next_check"] = NextCheck ? TimeText(*NextCheck) : std::string(base::kZeroTimeText);
  base::Json failed = base::Json::array();
  for (const Failure& f : Failed) failed.push_back(f.ToJson());
  j["failed"] = std::move(failed);
  base::Json recent = base::Json::array();
  for (const Event& e : Recent) recent.push_back(e.ToJson());
  j["recent"] = std::move(recent);
  j["arrived"] = Arrived;
  j["game_running"] = GameRunning;
  j["slowed_kbps"] = SlowedKbps ? base::Json(*SlowedKbps) : base::Json(nullptr);
  j["full_speed"] = FullSpeed;
  j["state_notice"] = StateNotice;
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

// The poll interval plus 0 to 29 seconds, taken from the remainder of the wall clock's nanosecond
// count. With 15 poll minutes and a remainder of 20, the gap is 15 minutes 20 seconds.
std::chrono::nanoseconds cycleGap(std::int64_t poll_minutes,
                                  std::chrono::system_clock::time_point wall, const Timing& t) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  return poll_minutes * t.minute + (since_epoch % 30) * t.second;
}

// The first four failures in a row wait 30 seconds, 1, 2 and 5 minutes, never longer than the poll
// interval, plus the usual spread. From the fifth on the normal gap applies. With 3 poll minutes
// and a spread of 10 seconds, the first failure waits 40 seconds and the fourth 3 minutes 10
// seconds, because 5 minutes is cut to 3.
std::chrono::nanoseconds retryGap(int failures, std::int64_t poll_minutes,
                                  std::chrono::system_clock::time_point wall, const Timing& t) {
  const std::chrono::nanoseconds steps[] = {30 * t.second, 1 * t.minute, 2 * t.minute,
                                            5 * t.minute};
  const std::chrono::nanoseconds full = cycleGap(poll_minutes, wall, t);
  if (failures < 1 || failures > static_cast<int>(std::size(steps))) return full;
  // Taking the spread back out of the full gap keeps both results tied to the same clock reading.
  const std::chrono::nanoseconds spread = full - poll_minutes * t.minute;
  return std::min(steps[failures - 1], poll_minutes * t.minute) + spread;
}

const ErrorKind kNotADcsFolder{"not a DCS folder"};
const ErrorKind kNoSuchDay{"no such day in the trash"};

// Members are initialised in the order they are declared, so timing_ must be declared ahead of
// game_ and trash_, and installer_ ahead of reconciler_. The lambdas capture this and the helpers
// are handed *this, so the engine has to stay at one address for its whole life. The two paces
// sleep on runStop_, which lets a stop request cut a throttled transfer's wait short.
Engine::Engine(config::Config& cfg, state::State& st, api::Client& api, platform::FileSystem& fs,
               sync::Log& log, std::string version, const std::string& agent_dir, Timing timing,
               GameWatch::Probe game)
    : cfg_(cfg), st_(st), api_(api), fs_(fs), log_(log), version_(std::move(version)),
      timing_(std::move(timing)), game_(std::move(game), timing_.now),
      trash_(fs, base::path::Join(agent_dir, "trash"), timing_.wall),
      held_(fs, [this] { return game_.Running(); }, base::SleepFor),
      installer_(api, st, fs, log, *this, trash_, held_, agent_dir, version_),
      reconciler_(st, fs, log, *this, installer_, version_),
      publisher_(api, st, fs, log, *this),
      downPace_([this] { return rateNow(false); }, std::chrono::steady_clock::now,
                [this](std::chrono::nanoseconds d) { return base::SleepFor(runStop_, d); }),
      upPace_([this] { return rateNow(true); }, std::chrono::steady_clock::now,
              [this](std::chrono::nanoseconds d) { return base::SleepFor(runStop_, d); }),
      local_(fs) {}

// Linked is set from the stored token, so the page has an answer before the first greeting. The
// notice about a damaged state stays until DismissStateNotice clears it.
std::unique_ptr<Engine> Engine::New(config::Config& cfg, state::State& st, api::Client& api,
                                    platform::FileSystem& fs, sync::Log& log, std::string version,
                                    const std::string& agent_dir, Timing timing,
                                    GameWatch::Probe game) {
  std::unique_ptr<Engine> e(new Engine(cfg, st, api, fs, log, std::move(version), agent_dir,
                                       std::move(timing), std::move(game)));
  std::lock_guard lock(e->mu);
  e->status.Linked = !cfg.Token().empty();
  if (!st.damaged().empty()) {
    e->status.StateNotice = "Your sync state was damaged and set aside as " +
                            base::path::Base(st.damaged()) + "; shares must be ticked again";
  }
  return e;
}

// Turns an exception from work into logged text, so that one faulty step can't end the thread that
// runs the loop. An empty result means that work returned normally; errors that work handles as
// Result values don't show up here.
std::optional<std::string> Engine::catchFault(std::string_view what,
                                              const std::function<void()>& work) {
  std::optional<std::string> fault;
  try {
    work();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (fault) log_.Printf("{} panic: {}", what, *fault);
  return fault;
}

// Blocks until a stop is requested. The request is checked after each wait, so a running cycle
// first has to return, which it does early through the same token.
void Engine::Run(std::stop_token run) {
  // Set before anything can transfer, because the paces read it whenever they sleep.
  runStop_ = run;
  pruneTrash();
  // The waits are on the real steady clock: the condition variable waits on it.
  auto next = std::chrono::steady_clock::now() + timing_.first_cycle;
  setNextCheck(timing_.first_cycle);
  int failures = 0;  // failed cycles in a row
  for (;;) {
    waitForNext(run, next);
    if (run.stop_requested()) return;
    // ok starts as true, so a pass without a token counts as no failure and is followed by the
    // normal gap.
    bool ran = false, ok = true;
    catchFault("run loop", [&] {
      // Without a device token nothing is sent; a completed link asks for a cycle.
      if (cfg_.Token().empty()) return;
      ran = true;
      ok = cycle(run);
    });
    // Counts only consecutive failures: fail, fail, succeed gives 1, 2, 0, and so waits of 30
    // seconds, 1 minute and then the poll interval, each with its spread.
    failures = ok ? 0 : failures + 1;
    const auto gap = ok ? cycleGap(cfg_.PollMinutes, timing_.wall(), timing_)
                        : retryGap(failures, cfg_.PollMinutes, timing_.wall(), timing_);
    // The gap runs from the end of the cycle, so a long cycle doesn't eat into the pause after it.
    next = std::chrono::steady_clock::now() + gap;
    if (ran) setNextCheck(gap);
    // The message is taken under mu, but the callback runs after the lock is released, so it may
    // call engine methods that lock mu themselves.
    if (ran && onArrivals) {
      std::string message;
      {
        std::lock_guard lock(mu);
        message = journal.TakeArrivals();
      }
      if (!message.empty() && cfg_.Notify) onArrivals(message);
    }
  }
}

// The page is given a wall clock time, while Run itself waits on the steady clock; a change of the
// system time therefore alters what is shown but not when the cycle starts.
void Engine::setNextCheck(std::chrono::nanoseconds gap) {
  const auto at = timing_.wall() + std::chrono::duration_cast<std::chrono::system_clock::duration>(gap);
  std::lock_guard lock(mu);
  // Without a device token no cycle runs until a link asks for one.
  if (cfg_.Token().empty()) {
    status.NextCheck.reset();
  } else {
    status.NextCheck = at;
  }
}

// No lock guards the callback, so it has to be set before Run starts on its thread.
void Engine::OnArrivals(std::function<void(const std::string& message)> notify) {
  onArrivals = std::move(notify);
}

// Returns true when a trigger was pending and uses it up; false means the time was reached or a
// stop came with no trigger pending. Several triggers before the wait merge into one cycle, and
// one that arrives during a cycle stays pending and ends the next wait at once.
bool Engine::waitForTrigger(std::stop_token run, std::chrono::steady_clock::time_point until) {
  base::UniqueLock lock(trigger_mu_);
  if (trigger_cv_.wait_until(lock, run, until,
                             [&]() CRV_REQUIRES(trigger_mu_) { return trigger_pending_; })) {
    trigger_pending_ = false;
    return true;
  }
  return false;
}

// Returns when the next cycle should start: at its time, on a trigger, on a stop, or when DCS
// closes while the journal has something waiting. Without such waiting work there is no need to
// keep looking at the game, and one long wait is enough.
void Engine::waitForNext(std::stop_token run, std::chrono::steady_clock::time_point until) {
  for (;;) {
    bool waiting = false;
    {
      std::lock_guard lock(mu);
      waiting = journal.Waiting();
    }
    if (!waiting) {
      waitForTrigger(run, until);
      return;
    }
    // The game's end is seen within twice the watch's reuse at worst.
    const auto look = std::chrono::steady_clock::now() + GameWatch::kReuse;
    // The shorter of the two times is used so that looking at the game can't delay a cycle that is
    // due. The clock is then compared with until, because a false result may mean only that it is
    // time for another look.
    if (waitForTrigger(run, std::min(until, look)) || run.stop_requested() ||
        std::chrono::steady_clock::now() >= until) {
      return;
    }
    if (!watchGame()) {
      log_.Printf("DCS closed; installing what waited for it");
      return;
    }
  }
}

// Runs once, before the loop. Guarded by catchFault so that a failed cleanup doesn't keep Run from
// syncing.
void Engine::pruneTrash() {
  catchFault("trash cleanup", [&] {
    trash_.Prune();
    installer_.PruneStaging(timing_.wall());
  });
}

// The flag is set under the mutex before the notification; otherwise a waiter could test the flag,
// miss the wake-up and sleep on until its time is reached.
void Engine::Trigger() {
  {
    std::lock_guard lock(trigger_mu_);
    trigger_pending_ = true;
  }
  trigger_cv_.notify_all();
}

// Clearing cycled sends Status back to its own folder scan until the next cycle finds the roots,
// and clearing rootsProbe lets the first such scan run without waiting out the interval.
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

// Refreshes the game's flags and the slowdown that follows from them. The journal is told only on
// the change from closed to running, and a full speed request ends with the game. It locks mu
// itself, so callers must not hold it, and it asks the probe before locking so that a slow look
// doesn't hold up others.
bool Engine::watchGame() {
  const bool runs = game_.Running();
  std::lock_guard lock(mu);
  if (runs && !status.GameRunning) journal.GameStarted();
  status.GameRunning = runs;
  if (!runs) status.FullSpeed = false;
  if (runs && !status.FullSpeed) {
    status.SlowedKbps = cfg_.WhilePlayingKbps;
  } else {
    status.SlowedKbps.reset();
  }
  return runs;
}

// The rate for one direction, or nothing when no slowdown applies. Uploads get a quarter of the
// download rate: a setting of 2048 gives 2097152 down and 524288 up.
std::optional<std::int64_t> Engine::rateNow(bool up) {
  if (!watchGame()) return std::nullopt;
  std::lock_guard lock(mu);
  // Checked again because mu was free after watchGame, and FullSpeedWhilePlaying may have lifted
  // the slowdown in between.
  if (!status.SlowedKbps) return std::nullopt;
  const std::int64_t down = *status.SlowedKbps * 1024;
  return up ? down / 4 : down;
}

// Has no effect unless the game was running at the last look. The slowdown is cleared here as
// well, so the page shows the change at once; watchGame withdraws the permission when the game
// closes.
void Engine::FullSpeedWhilePlaying() {
  {
    std::lock_guard lock(mu);
    if (!status.GameRunning) return;
    status.FullSpeed = true;
    status.SlowedKbps.reset();
  }
  log_.Printf("full speed until DCS closes, at the user's request");
}

void Engine::DismissStateNotice() {
  std::lock_guard lock(mu);
  status.StateNotice.clear();
}

// Each direction has its own pace, so an upload and a download don't draw on the same allowance.
bool Engine::Throttle(bool up, std::int64_t n) { return (up ? upPace_ : downPace_).Take(n); }

// A snapshot for the page. Until a cycle has found the roots, the call scans for them itself, at
// most once per probe interval, and otherwise fills in the result of the last scan.
sync::Status Engine::Status() {
  watchGame();
  sync::Status copy;
  bool due = false;
  {
    std::lock_guard lock(mu);
    copy = status;
    fillLive(copy);
    if (cycled) return copy;
    const auto now = timing_.now();
    if (!rootsProbe || now - *rootsProbe > kRootsProbeInterval) {
      // Stamped under the lock before the scan starts, so that calls arriving together don't all
      // scan, and a failed scan also waits out the interval.
      rootsProbe = now;
      due = true;
    }
  }
  if (due) {
    // The scan touches the disk, so it runs between the two locked sections instead of inside one.
    const auto [extra, disabled] = cfg_.Dirs();
    if (auto found = dcs::DiscoverRoots(extra, disabled, fs_)) {
      std::lock_guard lock(mu);
      rootsCache = variantNames(*found);
      rootsCached = true;
    }
  }
  std::lock_guard lock(mu);
  if (rootsCached) copy.Roots = rootsCache;
  return copy;
}

// The caller must hold mu. The meter and the journal live outside the status record, so their
// current values are added to each copy.
void Engine::fillLive(sync::Status& copy) const {
  if (meter) copy.Transfer = meter->View(timing_.now());
  copy.Failed = journal.Failures();
  copy.Recent = journal.Recent();
  copy.Arrived = journal.Arrived();
}

// The answer is const and shared, so a reader's pointer stays valid after the cycle has put a
// newer answer in its place.
std::shared_ptr<const api::SyncResponse> Engine::LastSync() const {
  std::lock_guard lock(mu);
  return lastSync;
}

std::vector<dcs::Root> Engine::Roots() const {
  std::lock_guard lock(mu);
  return roots;
}

// Empty until this process holds an answer from the service. The journal's failures and the users'
// folders are copied under mu first, so that mu is free again while the views are built from the
// state.
std::optional<std::vector<PoolView>> Engine::PoolViews() const {
  const auto answer = LastSync();
  if (!answer) return std::nullopt;
  std::vector<Failure> failed;
  std::set<std::pair<std::int64_t, std::int64_t>> users_folders;
  {
    std::lock_guard lock(mu);
    failed = journal.Failures();
    users_folders = usersFolders;
  }
  return poolViews(*answer, st_, failed, users_folders);
}

Result<LiveryList> Engine::LocalLiveries() const {
  const auto [extra, disabled] = cfg_.Dirs();
  auto found = dcs::DiscoverRoots(extra, disabled, fs_);
  if (!found) return Fail(found.error());
  return local_.Get(*found);
}

LocalRecords Engine::SharesAndConflicts() const { return localRecords(st_); }

Result<std::vector<dcs::RootInfo>> Engine::AllRoots() const {
  const auto [extra, disabled] = cfg_.Dirs();
  return dcs::DiscoverAllRoots(extra, disabled, fs_);
}

// Only a folder that discovery itself finds is accepted, and the setting is saved under the path
// found there, not under the caller's text.
Result<> Engine::SwitchRoot(const std::string& path, bool enabled) {
  auto all = AllRoots();
  if (!all) return Fail(all.error());
  const std::string key = dcs::DirKey(path);
  const auto match = std::find_if(all->begin(), all->end(), [&](const dcs::RootInfo& r) {
    return dcs::DirKey(r.Path) == key;
  });
  if (match == all->end()) return Fail(Error(kNotADcsFolder, "that is not a DCS folder on this PC"));
  if (auto r = cfg_.SetDirEnabled(match->Path, enabled); !r) {
    return Fail(r.error().Wrap("could not save the setting"));
  }
  if (enabled) {
    log_.Printf("DCS folder {} switched on", match->Path);
  } else {
    log_.Printf("DCS folder {} switched off (left as it is)", match->Path);
  }
  // This comes after the setting is saved, because the cycle that RootsChanged asks for reads the
  // folder settings again.
  local_.Invalidate();
  RootsChanged();
  return {};
}

// The trash can be listed even when the folders can't be discovered: the lookup then returns an
// empty path for each variant. If two folders share a variant, emplace keeps the first.
TrashList Engine::TrashContents() const {
  std::map<std::string, std::string> folders;
  if (auto all = AllRoots()) {
    for (const dcs::RootInfo& r : *all) folders.emplace(r.Variant, r.Path);
  }
  return listTrash(fs_, trash_.dir(), [&](const std::string& variant) {
    const auto it = folders.find(variant);
    return it == folders.end() ? std::string() : it->second;
  });
}

Result<std::string> Engine::TrashDayFolder(const std::string& day) const {
  if (auto folder = trash_.DayFolder(day)) return *folder;
  return Fail(Error(kNoSuchDay, "no such day in the trash"));
}

Result<> Engine::EmptyTrash() {
  if (auto r = trash_.Empty(); !r) return r;
  log_.Printf("trash emptied at the user's request");
  return {};
}

// Falls back to the DCS folder itself when its liveries folder doesn't exist or isn't a directory.
Result<std::string> Engine::LiveriesFolder(const std::string& path) const {
  auto all = AllRoots();
  if (!all) return Fail(all.error());
  const std::string key = dcs::DirKey(path);
  for (const dcs::RootInfo& r : *all) {
    if (dcs::DirKey(r.Path) != key) continue;
    auto info = fs_.Stat(r.Liveries);
    return info && info->kind == platform::FileKind::kDirectory ? r.Liveries : r.Path;
  }
  return Fail(Error(kNotADcsFolder, "that is not a DCS folder on this PC"));
}

PageSettings Engine::Settings() const {
  return PageSettings{cfg_.DeviceName, cfg_.PollMinutes, cfg_.ServerURL, cfg_.UIPort};
}

bool Engine::HasToken() const { return !cfg_.Token().empty(); }

Result<api::LinkStart> Engine::LinkStart(std::stop_token stop,
                                         const std::string& token_hash) const {
  return api_.LinkStart(stop, cfg_.DeviceName, token_hash);
}

Result<std::optional<api::LinkResult>> Engine::LinkPoll(std::stop_token stop,
                                                        const std::string& code) const {
  return api_.LinkPoll(stop, code);
}

Result<> Engine::SetToken(const std::string& token) { return cfg_.SetToken(token); }

std::vector<std::string> Engine::LogTail(std::size_t n) const { return log_.Tail(n); }

void Engine::SetActivity(const std::string& text) {
  std::lock_guard lock(mu);
  status.Activity = text;
}

// Slot 1 counts uploads and slot 0 downloads; StartTransfer reads the count when it opens the next
// meter.
void Engine::SetLeft(bool up, std::int64_t liveries) {
  std::lock_guard lock(mu);
  left[up ? 1 : 0] = liveries;
}

// Replaces any meter still open. The count is raised to at least 1, because the livery now being
// moved is itself still to come.
void Engine::StartTransfer(bool up, const std::string& aircraft, const std::string& name,
                           std::int64_t total) {
  std::lock_guard lock(mu);
  meter.emplace(up, aircraft, name, total, std::max<std::int64_t>(1, left[up ? 1 : 0]),
                timing_.now());
}

void Engine::PieceStarted(std::int64_t in_place) {
  std::lock_guard lock(mu);
  if (meter) meter->PieceStarted(in_place);
}

// Without an open transfer the bytes are ignored; with one they go to the meter and to the running
// total of its direction.
void Engine::Moved(std::int64_t n) {
  std::lock_guard lock(mu);
  if (!meter) return;
  meter->Moved(n, timing_.now());
  (meter->Up() ? status.BytesUp : status.BytesDown) += n;
}

void Engine::PieceDone(std::int64_t size) {
  std::lock_guard lock(mu);
  if (meter) meter->PieceDone(size);
}

void Engine::EndTransfer() {
  std::lock_guard lock(mu);
  meter.reset();
}

// Unlike Moved, this counts bytes even when no meter is open, since downloads also run ahead of
// the installs. A negative amount leaves the total alone but still reaches the meter: -500 adds 0
// to BytesDown and moves the meter by -500. An upload's meter isn't touched.
void Engine::Fetched(std::int64_t moved, std::optional<std::int64_t> done) {
  std::lock_guard lock(mu);
  status.BytesDown += std::max<std::int64_t>(0, moved);
  if (meter && !meter->Up()) meter->Advance(moved, done, timing_.now());
}

// The time is set here from the engine's wall clock, whatever the caller put in the event.
void Engine::Record(Event event) {
  event.time = timing_.wall();
  std::lock_guard lock(mu);
  journal.Record(std::move(event));
}

// Runs one cycle and returns true only if it had no error, no exception and left no failures in
// the journal. The status is reset at the start and finished under mu at the end on all these
// paths, so Running can't stay set after a fault.
bool Engine::cycle(std::stop_token run) {
  {
    std::lock_guard lock(mu);
    status.Running = true;
    status.LastError.clear();
    status.Problem.clear();
  }
  bool failed = false;
  // File times come from the system's clock, whatever clock the engine's own waits use.
  const auto started = std::chrono::system_clock::now();
  // While the game runs the cycle's work yields the processor and the disk to it.
  const platform::BackgroundScope background(watchGame());
  std::optional<std::string> fault = catchFault("sync cycle", [&] {
    if (auto r = cycleErr(run); !r) {
      failed = true;
      log_.Printf("sync error: {}", r.error());
      std::lock_guard lock(mu);
      status.LastError = r.error().text();
      status.Problem = plainProblem(r.error());
      // A 401 from any step of the cycle means that the device is no longer accepted, so the page
      // stops showing it as linked.
      if (api::IsStatus(r.error(), 401)) status.Linked = false;
    }
  });
  // Installs, adoptions and forgotten markers change what the page lists: the folders the
  // cycle touched are read again before the page is told the cycle ended. Should that fault,
  // the page's next look reads every folder.
  const std::optional<std::string> unlisted = catchFault("livery list", [&] {
    const auto [extra, disabled] = cfg_.Dirs();
    if (auto found = dcs::DiscoverRoots(extra, disabled, fs_)) {
      local_.Refresh(*found, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 started.time_since_epoch())
                                 .count());
    }
  });
  if (unlisted) local_.Invalidate();
  std::lock_guard lock(mu);
  if (fault) {
    status.LastError = "internal error: " + *fault;
    status.Problem = "The agent hit an internal error";
  }
  status.Running = false;
  status.Activity.clear();
  status.LastSync = timing_.wall();
  // Removes the meter of a transfer that was broken off before EndTransfer, so the page doesn't go
  // on showing it.
  meter.reset();
  // A cycle that ran through but left single liveries failing also counts as failed, which gives
  // them the shorter retry gap.
  return !failed && !fault && !journal.Failing();
}

// The caller must hold mu. A not-modified reply leaves the held answer in place, so the result is
// null if there is none yet.
std::shared_ptr<const api::SyncResponse> Engine::choose(api::SyncResponse answer) {
  if (!answer.NotModified) {
    lastSync = std::make_shared<const api::SyncResponse>(std::move(answer));
  }
  return lastSync;
}

// The order matters: the greeting sends the variants just found, and publishing comes before
// reconciling so that the latter works on an answer that includes the new shares. The first
// failing step ends the cycle, except that publish reports nothing back and the cycle goes on.
Result<> Engine::cycleErr(std::stop_token run) {
  auto found = findRoots();
  if (!found) return Fail(found.error().Mark(kFoldersUnreadable));
  if (auto r = greet(run, variantNames(*found)); !r) return Fail(serviceFailure(r.error()));
  auto work = fetchPools(run);
  if (!work) return Fail(serviceFailure(work.error()));
  publish(run, *work);
  if (auto r = reconcilePools(run, *work); !r) return r;
  if (auto r = saveState(); !r) return Fail(r.error().Mark(kStateUnsaved));
  return {};
}

Result<std::vector<dcs::Root>> Engine::findRoots() {
  const auto [extra, disabled] = cfg_.Dirs();
  auto found = dcs::DiscoverRoots(extra, disabled, fs_);
  if (!found) return Fail(found.error());
  std::lock_guard lock(mu);
  roots = *found;
  status.Roots = variantNames(*found);
  // From here on Status takes the roots from the status record and no longer scans for itself.
  cycled = true;
  return found;
}

Result<> Engine::greet(std::stop_token run, const std::vector<std::string>& variants) {
  SetActivity("contacting server");
  auto hello = api_.Hello(run, variants);
  if (!hello) {
    // The rejected token is erased, so that Run sends nothing more until a new link stores
    // another. A failure to erase it is dropped, because the 401 is the error to report.
    if (api::IsStatus(hello.error(), 401)) static_cast<void>(cfg_.SetToken(""));
    return Fail(hello.error());
  }
  std::lock_guard lock(mu);
  status.Linked = true;
  status.UserName = hello->UserName;
  status.LatestAgent = hello->LatestAgent;
  return {};
}

// Sends the stored tag so that the service can answer that nothing changed, and then works from
// the answer already held.
Result<api::SyncResponse> Engine::fetchPools(std::stop_token run) {
  std::string etag;
  {
    std::lock_guard lock(st_);
    etag = st_.LastETag;
  }
  auto fetched = api_.Sync(run, etag);
  if (!fetched) return Fail(fetched.error());

  if (fetched->NotModified && !LastSync()) {
    // The tag came from the state file and this process holds no answer: it is fetched whole,
    // outside the engine lock, so that the page never waits for the service.
    fetched = api_.Sync(run, "");
    if (!fetched) return Fail(fetched.error());
  }

  // The answer in use, and the cycle's own copy of it.
  api::SyncResponse work;
  {
    std::lock_guard lock(mu);
    auto chosen = choose(std::move(*fetched));
    if (!chosen) return Fail(Error("the service answered \"not modified\" to a request without a tag"));
    status.Pools = static_cast<std::int64_t>(chosen->Pools.size());
    work = cloneSync(*chosen);
  }
  std::lock_guard lock(st_);
  // Taken from the answer in use, so after a not-modified reply it is the held answer's own tag.
  st_.LastETag = work.ETag;
  return work;
}

// When the publisher reports changes, the pools are fetched again without a tag, so that
// reconciling sees them in this same cycle. If that fetch fails, work and the stored tag stay as
// they were and the cycle goes on with the earlier answer.
void Engine::publish(std::stop_token run, api::SyncResponse& work) {
  if (publisher_.Run(run, work) == 0) return;
  auto again = api_.Sync(run, "");
  if (!again || again->NotModified) return;
  auto held = std::make_shared<const api::SyncResponse>(std::move(*again));
  {
    std::lock_guard lock(mu);
    lastSync = held;
    status.Pools = static_cast<std::int64_t>(held->Pools.size());
  }
  work = cloneSync(*held);
  std::lock_guard lock(st_);
  st_.LastETag = work.ETag;
}

// Collects the liveries that lack the offered version in at least one enabled folder, judged by
// the records alone without looking at the disk. A livery offered at version 3 and recorded at 3
// in one folder and 2 in another is due, but only once. Liveries that are inactive, excluded or
// lose the claim to their name are left out.
std::set<std::pair<std::int64_t, std::int64_t>> Engine::toFetch(
    const api::SyncResponse& work, const std::vector<dcs::Root>& enabled,
    const NameClaims& claims) {
  std::set<std::pair<std::int64_t, std::int64_t>> due;
  std::lock_guard lock(st_);
  for (const api::SyncPool& pool : work.Pools) {
    const Exclusions excluded = exclusionsOf(pool);
    for (const api::SyncLivery& livery : pool.Liveries) {
      if (livery.Status != api::kLiveryActive || livery.VersionID == 0 ||
          excluded.Excludes(livery) ||
          claims.Of(pool.PoolID, livery) != NameClaims::Verdict::kHolds) {
        continue;
      }
      for (const dcs::Root& root : enabled) {
        const auto m = st_.Managed.find(state::Key(root.Path, livery.Aircraft, livery.Name));
        if (m == st_.Managed.end() || m->second.VersionID != livery.VersionID) {
          due.emplace(pool.PoolID, livery.ID);
          break;
        }
      }
    }
  }
  return due;
}

// Starts downloads ahead of the installs for the due liveries. The first enabled folder without
// the offered version decides: with a record, the recorded file hashes are passed along; with no
// record and nothing on the disk, an empty list is passed. An unrecorded folder already in the way
// leaves kept unset, and nothing is fetched early.
void Engine::planDownloads(const api::SyncResponse& work, const std::vector<dcs::Root>& enabled,
                           const std::set<std::pair<std::int64_t, std::int64_t>>& due,
                           DownloadPool& downloads) {
  for (const api::SyncPool& pool : work.Pools) {
    for (const api::SyncLivery& livery : pool.Liveries) {
      if (!due.contains({pool.PoolID, livery.ID}) || !dcs::ValidName(livery.Aircraft) ||
          !dcs::ValidName(livery.Name)) {
        continue;
      }
      // A livery that is shared from this PC isn't fetched ahead.
      if (livery.OwnedByMe) {
        std::lock_guard lock(st_);
        if (st_.FindShare(pool.PoolID, livery.Aircraft, livery.Name) != nullptr) continue;
      }
      std::optional<std::map<std::string, std::string>> kept;
      for (const dcs::Root& root : enabled) {
        const auto folder = dcs::LiveryPath(root, livery.Aircraft, livery.Name);
        if (!folder) break;
        // The record is copied so that the state's lock is free again before the disk is looked
        // at.
        std::optional<state::Managed> record;
        {
          std::lock_guard lock(st_);
          const auto m = st_.Managed.find(state::Key(root.Path, livery.Aircraft, livery.Name));
          if (m != st_.Managed.end()) record = m->second;
        }
        if (record && record->VersionID == livery.VersionID) continue;
        if (record) {
          kept.emplace();
          for (const auto& [path, file] : record->Files.value_or(manifest::Cache{})) {
            kept->emplace(path, file.Hash);
          }
        } else if (!fs_.Lstat(*folder)) {
          kept.emplace();
        }
        break;
      }
      if (kept) {
        downloads.Prefetch(installer_.stagingDir(livery), livery.VersionID, std::move(*kept));
      }
    }
  }
}

// Brings every offered livery into line with the enabled folders, reports each pool's result to
// the service and then replaces the totals on the page. A single livery's trouble shows in its
// state and the journal; only a stop request makes the method itself fail.
Result<> Engine::reconcilePools(std::stop_token run, const api::SyncResponse& work) {
  const std::vector<dcs::Root> enabled = Roots();
  const NameClaims claims(work.Pools);
  std::int64_t installed = 0, pending = 0, conflicts = 0;
  // How many liveries are still to come down, for the user; an estimate from the records.
  auto due = toFetch(work, enabled, claims);
  // Their contents come down on several connections, ahead of the installs.
  DownloadPool downloads(api_, fs_, *this, static_cast<int>(cfg_.DownloadConnections), run);
  installer_.UseDownloads(&downloads);
  // The installer holds a pointer to a local object. Declared after downloads, this guard is
  // destroyed before it, so the pointer is cleared on every way out, including the early return on
  // a stop.
  struct Detach {
    Installer& installer;
    ~Detach() { installer.UseDownloads(nullptr); }
  } detach{installer_};
  planDownloads(work, enabled, due, downloads);
  // The liveries the pools still offer: a failure of any other is over.
  std::set<std::pair<std::int64_t, std::int64_t>> offered;
  // The liveries in conflict now: any other conflict record is over (its livery was excluded,
  // withdrawn, left with its pool, or the folder in its way is gone).
  std::set<std::pair<std::int64_t, std::int64_t>> in_conflict;
  std::set<std::pair<std::int64_t, std::int64_t>> users_folders;
  for (const api::SyncPool& pool : work.Pools) {
    const Exclusions excluded = exclusionsOf(pool);
    std::vector<api::StateItem> items;
    for (const api::SyncLivery& livery : pool.Liveries) {
      if (livery.Status != api::kLiveryActive || livery.VersionID == 0) {
        reconciler_.Forget(pool, livery);
        continue;
      }
      offered.emplace(pool.PoolID, livery.ID);
      const bool counted = due.erase({pool.PoolID, livery.ID}) > 0;
      // The livery at hand was just erased from the set but is still to be moved, hence the added
      // 1: with 5 due, the first one leaves 4 in the set and reports 5.
      if (counted) SetLeft(false, static_cast<std::int64_t>(due.size()) + 1);
      const Reconciled r = reconciler_.Reconcile(run, enabled, excluded.aircraft,
                                                 excluded.liveries, claims, pool, livery);
      downloads.Forget(installer_.stagingDir(livery));
      if (r.state == LiveryState::kConflict) in_conflict.emplace(pool.PoolID, livery.ID);
      if (r.users_folder) users_folders.emplace(pool.PoolID, livery.ID);
      // A pending livery keeps its failure record, since the failure may be the reason that it is
      // pending.
      if (r.state != LiveryState::kPending) {
        std::lock_guard lock(mu);
        journal.Clear(pool.PoolID, livery.ID);
      }
      api::StateItem item;
      item.LiveryID = livery.ID;
      if (r.installed_version != 0) item.InstalledVersionID = r.installed_version;
      item.State = stateWord(r.state);
      items.push_back(std::move(item));
      if (r.state == LiveryState::kInstalled) ++installed;
      if (r.state == LiveryState::kPending) ++pending;
      if (r.state == LiveryState::kConflict) ++conflicts;
      // Returning here skips the clean-up below. The sets cover only the liveries visited so far,
      // and pruning by them would drop the records of those not yet reached.
      if (run.stop_requested()) return Fail(Error(kCancelled, "sync cancelled"));
    }
    // A failed report is only logged: the liveries are in place all the same, and the other pools
    // still have to be handled.
    if (auto r = api_.ReportState(run, pool.PoolID, items); !r) {
      log_.Printf("state report failed for pool {}: {}", pool.PoolID, r.error());
    }
  }
  {
    std::lock_guard lock(st_);
    st_.KeepConflicts(in_conflict);
  }
  // The totals are replaced together once all pools are done, so during a cycle the page shows
  // those of the last complete pass.
  std::lock_guard lock(mu);
  journal.KeepFailures(offered);
  usersFolders = std::move(users_folders);
  status.Installed = installed;
  status.Pending = pending;
  status.Conflicts = conflicts;
  return {};
}

// The time is put into the state before saving so that it is part of what is written.
Result<> Engine::saveState() {
  std::lock_guard lock(st_);
  st_.LastSync = base::FormatRfc3339(platform::LocalTime(timing_.wall()));
  return st_.Save();
}

// Saved at once instead of at the end of the next cycle, under the same lock as the change, so
// that no other change to the state falls between the two. No cycle is started here.
Result<> Engine::AddShare(std::int64_t pool_id, const std::string& aircraft,
                          const std::string& name, const std::string& path) {
  std::lock_guard lock(st_);
  st_.PutShare(pool_id, aircraft, name, path);
  return st_.Save();
}

Result<> Engine::RemoveShare(std::int64_t pool_id, const std::string& aircraft,
                             const std::string& name) {
  std::lock_guard lock(st_);
  st_.RemoveShare(pool_id, aircraft, name);
  return st_.Save();
}

}  // namespace crv::sync
