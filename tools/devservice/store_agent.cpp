// The store's side of the agent calls: who a token belongs to, the sync answer, which blobs a
// device may read, and the reports devices send.
#include "store.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "store_shared.h"

namespace crv::devservice {

using store_internal::Now;
using store_internal::OptionalJson;

namespace {

// Applies separately to the state history and to the download list.
constexpr std::size_t kHistoryLimit = 1000;

constexpr std::array<std::string_view, 4> kStateWords = {"installed", "pending", "conflict",
                                                         "excluded"};

// Entries are appended at the back, so the oldest stand in front and are dropped first. With 1001
// entries, 1001 - 1000 = 1 is erased from the front and the newest 1000 stay in order.
template <typename T>
void TrimHistory(std::vector<T>& history) {
  if (history.size() > kHistoryLimit) {
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - kHistoryLimit));
  }
}

}  // namespace

std::optional<Caller> Store::Authenticate(std::string_view token_hash) const {
  std::lock_guard lock(mu_);
  auto it = device_by_hash_.find(token_hash);
  if (it == device_by_hash_.end()) return std::nullopt;
  auto d = devices_.find(it->second);
  if (d == devices_.end()) return std::nullopt;
  // The account is read from the device record on each call, so a token linked again to another
  // account acts for that account from then on.
  return Caller{d->second.id, d->second.account_id};
}

std::expected<HelloInfo, ApiError> Store::RecordHello(std::int64_t device_id,
                                                      std::string agent_version,
                                                      std::vector<std::string> dcs_variants,
                                                      std::string user_agent) {
  HelloInfo info;
  {
    std::lock_guard lock(mu_);
    auto d = devices_.find(device_id);
    // The lock is released between Authenticate and this call, so the device can have been removed
    // in the meantime.
    if (d == devices_.end()) return std::unexpected(ApiError{401, "device is no longer linked"});
    d->second.agent_version = std::move(agent_version);
    d->second.dcs_variants = std::move(dcs_variants);
    d->second.user_agent = std::move(user_agent);
    d->second.last_seen = Now();
    auto a = accounts_.find(d->second.account_id);
    info.user_name = a == accounts_.end() ? std::string() : a->second.name;
    info.device_id = device_id;
    info.latest_agent = settings_.latest_agent;
    MarkChangedLocked();
  }
  return info;
}

// Builds the whole answer under one lock, so pools, members, liveries and exclusions come from the
// same moment. The maps are walked in id order, which keeps the arrays in a steady order; this
// matters because the entity tag is derived from the text. Turning the document into text needs no
// records and happens after the lock is released.
std::string Store::SyncBody(const Caller& caller) const {
  Json doc;
  {
    std::lock_guard lock(mu_);
    Json pools = Json::array();
    for (const auto& [pool_id, pool] : pools_) {
      const Member* me = MemberLocked(pool_id, caller.account_id);
      // Pools without the caller's account are left out entirely, not listed as empty.
      if (me == nullptr) continue;
      Json members = Json::array();
      for (const auto& [mid, m] : members_) {
        if (m.pool_id != pool_id) continue;
        auto a = accounts_.find(m.account_id);
        members.push_back({{"member_id", mid},
                           {"account_id", m.account_id},
                           {"user_name", a == accounts_.end() ? "" : a->second.name},
                           {"role", m.role}});
      }
      const StateReport* report = nullptr;
      // Reports are kept per device and pool, so two devices of one account each get back their
      // own installed state.
      if (auto r = latest_states_.find({caller.device_id, pool_id}); r != latest_states_.end()) {
        report = &r->second;
      }
      Json liveries = Json::array();
      for (const auto& [lid, l] : liveries_) {
        if (l.pool_id != pool_id) continue;
        const Version* v = nullptr;
        // `v` stays null when the livery has no stored current version, for example while the id
        // is still 0. The version fields below then fall back to 0 or empty text, so every livery
        // carries the same keys.
        if (auto it = versions_.find(l.current_version_id); it != versions_.end()) v = &it->second;
        auto owner = accounts_.find(l.owner_id);
        Json item = {
            {"id", lid},
            {"aircraft_folder", l.aircraft},
            {"livery_name", l.name},
            {"status", l.status},
            {"owned_by_me", l.owner_id == caller.account_id},
            {"owner_name", owner == accounts_.end() ? "" : owner->second.name},
            {"version_id", v ? v->id : 0},
            {"version_no", v ? v->version_no : 0},
            {"manifest_hash", v ? v->manifest_hash : ""},
            {"total_bytes", v ? v->total_bytes : 0},
            {"file_count", v ? static_cast<std::int64_t>(v->files.size()) : 0},
            {"published_at", v ? v->created_at : ""},
            {"my_state", ""},
            {"my_installed_version_id", nullptr},
        };
        if (report != nullptr) {
          // The loop runs on after a match, so if a report names a livery twice, the later entry
          // wins.
          for (const auto& s : report->items) {
            if (s.livery_id != lid) continue;
            item["my_state"] = s.state;
            item["my_installed_version_id"] = OptionalJson(s.installed_version_id);
          }
        }
        liveries.push_back(std::move(item));
      }
      Json exclusions = Json::array();
      for (const auto& [eid, e] : exclusions_) {
        if (e.pool_id != pool_id || e.account_id != caller.account_id) continue;
        // An exclusion without a device id reaches all of the account's devices. One made for
        // device 7 is left out of the answer to device 9.
        if (e.device_id && *e.device_id != caller.device_id) continue;
        exclusions.push_back(
            {{"aircraft_folder", OptionalJson(e.aircraft)}, {"livery_id", OptionalJson(e.livery_id)}});
      }
      pools.push_back({{"pool_id", pool_id},
                       {"pool_name", pool.name},
                       {"member_id", me->id},
                       {"role", me->role},
                       {"members", std::move(members)},
                       {"liveries", std::move(liveries)},
                       {"exclusions", std::move(exclusions)}});
    }
    // The latest agent version is part of the body, so changing that setting also changes the
    // entity tag derived from it.
    doc = {{"pools", std::move(pools)}, {"latest_agent", settings_.latest_agent}};
  }
  return DumpJson(doc);
}

// Access is decided along a chain: the version names its livery, the livery its pool, and the
// account must be a member there. The file list is returned as a copy, usable after the lock is
// gone.
std::expected<std::vector<VersionFile>, ApiError> Store::VersionFiles(
    std::int64_t account_id, std::int64_t version_id) const {
  std::lock_guard lock(mu_);
  auto v = versions_.find(version_id);
  if (v == versions_.end()) return std::unexpected(ApiError{404, "version not found"});
  auto l = liveries_.find(v->second.livery_id);
  // A version outside the caller's pools does not exist as far as the caller can tell.
  if (l == liveries_.end() || MemberLocked(l->second.pool_id, account_id) == nullptr) {
    return std::unexpected(ApiError{404, "version not found"});
  }
  return v->second.files;
}

bool Store::CanReadBlob(std::int64_t account_id, std::string_view hash) const {
  std::lock_guard lock(mu_);
  auto it = blob_pools_.find(hash);
  if (it == blob_pools_.end()) return false;
  // The same blob can belong to several pools, and membership in one of them is enough.
  for (std::int64_t pool_id : it->second) {
    if (MemberLocked(pool_id, account_id) != nullptr) return true;
  }
  return false;
}

// Checks every item before storing anything, so one bad item leaves the earlier report as it was.
// An accepted report replaces the device's whole previous one for this pool: a livery it no longer
// names goes back to an empty my_state in SyncBody.
std::expected<void, ApiError> Store::RecordState(const Caller& caller, std::int64_t pool_id,
                                                 std::vector<StateItem> items) {
  // The state words are constant, so this check needs no lock.
  for (const auto& item : items) {
    if (std::find(kStateWords.begin(), kStateWords.end(), item.state) == kStateWords.end()) {
      return std::unexpected(ApiError{
          422, "items: state must be installed, pending, conflict or excluded, not \"" +
                   item.state + "\""});
    }
  }
  {
    std::lock_guard lock(mu_);
    if (!pools_.contains(pool_id)) return std::unexpected(ApiError{404, "pool not found"});
    if (MemberLocked(pool_id, caller.account_id) == nullptr) {
      return std::unexpected(ApiError{403, "you are not a member of this pool"});
    }
    for (const auto& item : items) {
      auto l = liveries_.find(item.livery_id);
      if (l == liveries_.end() || l->second.pool_id != pool_id) {
        return std::unexpected(ApiError{422, "items: livery " + std::to_string(item.livery_id) +
                                                 " is not in pool " + std::to_string(pool_id)});
      }
      // The version has to belong to the livery but need not be its current one, so a device may
      // report an older version. An item without a version skips this check whatever its state.
      if (item.installed_version_id) {
        auto v = versions_.find(*item.installed_version_id);
        if (v == versions_.end() || v->second.livery_id != item.livery_id) {
          return std::unexpected(
              ApiError{422, "items: version " + std::to_string(*item.installed_version_id) +
                                " is not a version of livery " + std::to_string(item.livery_id)});
        }
      }
    }
    StateReport report{caller.device_id, pool_id, std::move(items), Now()};
    // The copy must come before the move on the next line, which empties `report`.
    latest_states_[{caller.device_id, pool_id}] = report;
    state_history_.push_back(std::move(report));
    TrimHistory(state_history_);
    MarkChangedLocked();
  }
  return {};
}

std::expected<void, ApiError> Store::RecordDownload(const Caller& caller, std::int64_t livery_id,
                                                    std::int64_t version_id, std::int64_t bytes) {
  if (bytes < 0) return std::unexpected(ApiError{422, "bytes: must not be negative"});
  {
    std::lock_guard lock(mu_);
    auto l = liveries_.find(livery_id);
    // An unknown livery and one in a foreign pool get the same answer, so the caller cannot tell
    // which ids exist elsewhere.
    if (l == liveries_.end() || MemberLocked(l->second.pool_id, caller.account_id) == nullptr) {
      return std::unexpected(ApiError{404, "livery not found"});
    }
    auto v = versions_.find(version_id);
    if (v == versions_.end() || v->second.livery_id != livery_id) {
      return std::unexpected(ApiError{422, "version_id: not a version of livery " +
                                               std::to_string(livery_id)});
    }
    // Unlike state reports, downloads have no latest-entry map: each call adds an entry, repeats
    // included, until trimming drops the oldest.
    downloads_.push_back({caller.device_id, livery_id, version_id, bytes, Now()});
    TrimHistory(downloads_);
    MarkChangedLocked();
  }
  return {};
}

}  // namespace crv::devservice
