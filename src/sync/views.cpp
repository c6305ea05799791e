/*
 * Turns a sync answer and the agent's recorded state into plain views that can be written as JSON.
 * poolViews first builds lookup tables from failures, managed installs and conflicts, then gives
 * each livery one state, corrects it by its last failure, counts it and sorts the pool.
 * localRecords copies out the shares and conflicts. Both hold the state's lock while they read,
 * and what they return can be used after it is released.
 */
#include "sync/views.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "dcs/names.h"
#include "sync/exclusions.h"

namespace crv::sync {
namespace {

// Sorts by aircraft folder, then livery name; folders that differ only in letter case are one.
// The folded names are made once per livery rather than in every comparison.
void sortByFolder(std::vector<PoolLivery>& liveries) {
  // keys[i] belongs to liveries[i], so the sort moves small indexes and leaves both vectors alone
  // until the order is known.
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(liveries.size());
  for (const PoolLivery& l : liveries) keys.emplace_back(dcs::NameKey(l.Aircraft), dcs::NameKey(l.Name));
  std::vector<std::size_t> order(liveries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Liveries with equal keys stay in the order they came in.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<PoolLivery> sorted;
  sorted.reserve(liveries.size());
  // Each index occurs once in `order`, so no livery is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(liveries[i]));
  liveries = std::move(sorted);
}

}  // namespace

void PoolLivery::Write(base::JsonWriter& out) const {
  out.BeginObject().Key("id").Int(ID).Key("aircraft").String(Aircraft).Key("name").String(Name);
  out.Key("version_no").Int(VersionNo).Key("bytes").Int(Bytes).Key("mine").Bool(Mine);
  out.Key("state").String(State);
  // The key is left out when there is no reason, so a reader must treat it as optional.
  if (!Reason.empty()) out.Key("reason").String(Reason);
  out.EndObject();
}

void PoolView::Write(base::JsonWriter& out) const {
  out.BeginObject().Key("pool_id").Int(PoolID).Key("name").String(Name).Key("role").String(Role);
  out.Key("installed").Int(Installed).Key("liveries").BeginArray();
  for (const PoolLivery& l : Liveries) l.Write(out);
  out.EndArray().EndObject();
}

base::Json ShareView::ToJson() const {
  base::Json j = base::Json::object();
  j["aircraft"] = Aircraft;
  j["error"] = Error;
  j["name"] = Name;
  j["path"] = Path;
  j["pool_id"] = PoolID;
  j["published"] = Published;
  j["uploading"] = Uploading;
  return j;
}

LocalRecords localRecords(state::State& st) {
  LocalRecords out;
  std::lock_guard lock(st);
  out.Shares.reserve(st.Shares.size());
  for (const state::Share& s : st.Shares) {
    // The two flags are independent: a share with both a last hash and a session ID is published
    // and uploading at once.
    out.Shares.push_back(ShareView{s.PoolID, s.Aircraft, s.Name, s.Path, s.LastError,
                                   !s.LastHash.empty(), !s.SessionID.empty()});
  }
  out.Conflicts = st.Conflicts;
  return out;
}

std::vector<PoolView> poolViews(
    const api::SyncResponse& answer, state::State& st, const std::vector<Failure>& failed,
    const std::set<std::pair<std::int64_t, std::int64_t>>& users_folders) {
  // The pointers refer into `failed`, which outlives this call. A second failure for the same pool
  // and livery replaces the first.
  std::map<std::pair<std::int64_t, std::int64_t>, const Failure*> failures;
  for (const Failure& f : failed) failures[{f.pool_id, f.livery_id}] = &f;
  std::lock_guard lock(st);

  // A livery installed into several DCS folders counts with its newest version.
  std::map<std::int64_t, std::int64_t> installed;
  for (const auto& [key, m] : st.Managed) {
    // A new entry starts at 0, so the maximum works from the first record on: versions 7 and 9 in
    // two folders give 9.
    auto& v = installed[m.LiveryID];
    v = std::max(v, m.VersionID);
  }
  std::map<std::int64_t, std::string> conflicts;
  // Keyed by livery alone, so a conflict shows in every pool that has the livery.
  for (const state::Conflict& c : st.Conflicts) conflicts[c.LiveryID] = c.Reason;

  std::vector<PoolView> views;
  views.reserve(answer.Pools.size());
  for (const api::SyncPool& pool : answer.Pools) {
    const Exclusions excluded = exclusionsOf(pool);
    PoolView view{pool.PoolID, pool.PoolName, pool.Role, 0, {}};
    for (const api::SyncLivery& l : pool.Liveries) {
      PoolLivery out{l.ID, l.Aircraft, l.Name, l.VersionNo, l.TotalBytes, l.OwnedByMe, "", ""};
      // Points into the state, which is one reason the lock is held through the whole loop.
      const state::Share* share = st.FindShare(pool.PoolID, l.Aircraft, l.Name);
      const auto inst = installed.find(l.ID);
      const std::int64_t installed_version = inst == installed.end() ? 0 : inst->second;
      const auto conflict = conflicts.find(l.ID);
      // The first branch that matches wins, so the order is a ranking: a withdrawn livery is never
      // shown as skipped or in conflict, and an own share is judged before any installed version.
      if (l.Status != api::kLiveryActive) {
        out.State = "withdrawn";
      } else if (excluded.Excludes(l)) {
        out.State = "skipped";
      } else if (conflict != conflicts.end() && !conflict->second.empty()) {
        out.State = "conflict";
        // A conflict recorded without a reason does not get here and is judged by the later
        // branches.
        out.Reason = conflict->second;
      } else if (out.Mine && share != nullptr && share->LastHash != l.ManifestHash) {
        // The hash last recorded for the share is not the one in the answer; an empty hash counts
        // as different too.
        out.State = "uploading";
      } else if (out.Mine && share != nullptr) {
        out.State = "shared";
      } else if (out.Mine && users_folders.contains({pool.PoolID, l.ID})) {
        out.State = "not_shared";
      } else if (installed_version != 0 && installed_version == l.VersionID) {
        // A livery with no version (0) is never installed just because nothing is.
        out.State = "installed";
      } else if (installed_version != 0) {
        out.State = "updating";
      } else {
        out.State = "downloading";
      }
      // A livery still to come keeps the reason its last install failed; one that waits for the
      // game to end (in one DCS folder at least) says so.
      if (out.State == "updating" || out.State == "downloading" || out.State == "installed") {
        if (auto f = failures.find({pool.PoolID, l.ID}); f != failures.end()) {
          if (f->second->waiting) {
            // This overrides even "installed", since the newest version can be in one folder while
            // another still waits.
            out.State = "waiting";
            out.Reason = f->second->reason;
          } else if (out.State != "installed") {
            // An installed livery keeps no reason from a failure that is not a wait.
            out.Reason = f->second->reason;
          }
        }
      }
      // Counted after the correction above, so a livery that turned to "waiting" is not included.
      if (out.State == "installed" || out.State == "shared" || out.State == "not_shared") {
        ++view.Installed;
      }
      view.Liveries.push_back(std::move(out));
    }
    sortByFolder(view.Liveries);
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace crv::sync
