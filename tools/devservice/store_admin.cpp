// The store's administration: accounts, pools and members, devices, livery status, exclusions
// and settings, as the admin interface changes them.
#include "store.h"

#include <algorithm>
#include <array>

#include "sha256.h"
#include "store_shared.h"

namespace crv::devservice {

using store_internal::Now;

namespace {

// SetMember compares against these exactly, so "Owner" with a capital is refused.
constexpr std::array<std::string_view, 4> kRoles = {"owner", "admin", "member", "viewer"};

}  // namespace

std::expected<Account, ApiError> Store::CreateAccount(std::string name) {
  if (name.empty()) return std::unexpected(ApiError{422, "name: must not be empty"});
  Account account;
  {
    std::lock_guard lock(mu_);
    // The search and the insert share one lock, so two calls with the same new name cannot both
    // pass. The comparison is exact: names that differ in letter case count as different.
    for (const auto& [id, a] : accounts_) {
      if (a.name == name) return std::unexpected(ApiError{409, "account name is taken"});
    }
    account = Account{next_id_++, std::move(name)};
    accounts_[account.id] = account;
    MarkChangedLocked();
  }
  return account;
}

std::expected<Pool, ApiError> Store::CreatePool(std::string name) {
  if (name.empty()) return std::unexpected(ApiError{422, "name: must not be empty"});
  Pool pool;
  {
    std::lock_guard lock(mu_);
    // Pool names may repeat, unlike account names; the id tells two such pools apart.
    pool = Pool{next_id_++, std::move(name)};
    pools_[pool.id] = pool;
    MarkChangedLocked();
  }
  return pool;
}

// Walks all members, so the cost grows with the whole store and not with the pool. The caller must
// hold `mu_` and may use the pointer only until the lock is released or the member is erased. Null
// means "not a member", which the other methods turn into their access errors.
const Member* Store::MemberLocked(std::int64_t pool_id, std::int64_t account_id) const {
  for (const auto& [id, m] : members_) {
    if (m.pool_id == pool_id && m.account_id == account_id) return &m;
  }
  return nullptr;
}

std::expected<Member, ApiError> Store::SetMember(std::int64_t pool_id, std::int64_t account_id,
                                                 std::string role) {
  if (std::find(kRoles.begin(), kRoles.end(), role) == kRoles.end()) {
    return std::unexpected(ApiError{422, "role: must be owner, admin, member or viewer"});
  }
  Member member;
  {
    std::lock_guard lock(mu_);
    if (!pools_.contains(pool_id)) return std::unexpected(ApiError{404, "pool not found"});
    if (!accounts_.contains(account_id)) return std::unexpected(ApiError{404, "account not found"});
    if (const Member* existing = MemberLocked(pool_id, account_id)) {
      // Starting from the existing record keeps its member id, so the write below replaces it and
      // no second entry appears for the same pool and account. MemberLocked relies on that, as it
      // stops at the first match.
      member = *existing;
      member.role = role;
    } else {
      member = Member{next_id_++, pool_id, account_id, role};
    }
    members_[member.id] = member;
    MarkChangedLocked();
  }
  return member;
}

std::expected<void, ApiError> Store::RemoveMember(std::int64_t pool_id, std::int64_t account_id) {
  {
    std::lock_guard lock(mu_);
    const Member* m = MemberLocked(pool_id, account_id);
    if (m == nullptr) return std::unexpected(ApiError{404, "not a member of this pool"});
    // `m` points into `members_` and dangles once this entry is gone, so nothing below may read
    // it.
    members_.erase(m->id);
    MarkChangedLocked();
  }
  return {};
}

std::expected<Device, ApiError> Store::CreateDevice(std::int64_t account_id, std::string name,
                                                    std::string token_hash) {
  // Authenticate finds a device by this exact text, so one spelling is enforced before it becomes
  // a key.
  if (!IsSha256Hex(token_hash)) {
    return std::unexpected(ApiError{422, "token_hash: must be 64 lower-case hex digits"});
  }
  Device device;
  {
    std::lock_guard lock(mu_);
    if (!accounts_.contains(account_id)) return std::unexpected(ApiError{404, "account not found"});
    if (auto it = device_by_hash_.find(token_hash); it != device_by_hash_.end()) {
      // The same token linked again: it now belongs to this account.
      Device& existing = devices_[it->second];
      existing.account_id = account_id;
      existing.name = std::move(name);
      // Only the account and the name change. The device id and linked_at stay, so state reports
      // already filed under that id still match.
      device = existing;
    } else {
      device.id = next_id_++;
      device.account_id = account_id;
      device.name = std::move(name);
      device.token_hash = token_hash;
      device.linked_at = Now();
      devices_[device.id] = device;
      // Both maps must change together: Authenticate goes from the hash to the id and from there
      // to the record.
      device_by_hash_[token_hash] = device.id;
    }
    MarkChangedLocked();
  }
  return device;
}

std::expected<void, ApiError> Store::RemoveDevice(std::int64_t device_id) {
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return std::unexpected(ApiError{404, "device not found"});
    // The index entry goes first, because erasing the device destroys the token hash used here as
    // the key.
    device_by_hash_.erase(it->second.token_hash);
    devices_.erase(it);
    MarkChangedLocked();
  }
  return {};
}

std::expected<void, ApiError> Store::SetLiveryStatus(std::int64_t livery_id, std::string status) {
  // Any other text is accepted and stored as given; SyncBody passes it on to agents unchanged.
  if (status.empty()) return std::unexpected(ApiError{422, "status: must not be empty"});
  {
    std::lock_guard lock(mu_);
    auto it = liveries_.find(livery_id);
    if (it == liveries_.end()) return std::unexpected(ApiError{404, "livery not found"});
    it->second.status = std::move(status);
    MarkChangedLocked();
  }
  return {};
}

std::expected<Exclusion, ApiError> Store::AddExclusion(Exclusion exclusion) {
  // Equal answers mean that both are set or neither is, and both cases are refused. With only an
  // aircraft the test reads true == false, and the call goes on.
  if (exclusion.aircraft.has_value() == exclusion.livery_id.has_value()) {
    return std::unexpected(
        ApiError{422, "give exactly one of aircraft_folder and livery_id"});
  }
  {
    std::lock_guard lock(mu_);
    if (!pools_.contains(exclusion.pool_id)) return std::unexpected(ApiError{404, "pool not found"});
    if (MemberLocked(exclusion.pool_id, exclusion.account_id) == nullptr) {
      return std::unexpected(ApiError{404, "the account is not a member of this pool"});
    }
    if (exclusion.device_id) {
      auto d = devices_.find(*exclusion.device_id);
      // SyncBody applies an exclusion only when the account and the device both match, so one
      // naming another account's device could never take effect.
      if (d == devices_.end() || d->second.account_id != exclusion.account_id) {
        return std::unexpected(ApiError{404, "device not found for this account"});
      }
    }
    if (exclusion.livery_id) {
      auto l = liveries_.find(*exclusion.livery_id);
      if (l == liveries_.end() || l->second.pool_id != exclusion.pool_id) {
        return std::unexpected(ApiError{404, "livery not found in this pool"});
      }
    }
    // Overwrites whatever id the caller filled in, so a new exclusion cannot replace an existing
    // one.
    exclusion.id = next_id_++;
    exclusions_[exclusion.id] = exclusion;
    MarkChangedLocked();
  }
  return exclusion;
}

std::expected<void, ApiError> Store::RemoveExclusion(std::int64_t id) {
  {
    std::lock_guard lock(mu_);
    // erase returns how many entries it removed. An unknown id leaves before the change is marked,
    // so it causes no save.
    if (exclusions_.erase(id) == 0) return std::unexpected(ApiError{404, "exclusion not found"});
    MarkChangedLocked();
  }
  return {};
}

Settings Store::GetSettings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Store::SetSettings(const Settings& settings) {
  {
    std::lock_guard lock(mu_);
    // Replaces every field at once, so a caller changing one value has to pass the others along
    // too.
    settings_ = settings;
    MarkChangedLocked();
  }
}

std::vector<Account> Store::Accounts() const {
  std::lock_guard lock(mu_);
  std::vector<Account> out;
  for (const auto& [id, a] : accounts_) out.push_back(a);
  return out;
}

std::optional<Account> Store::FindAccount(std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(id);
  if (it == accounts_.end()) return std::nullopt;
  // Hands out a copy, since a pointer into the map would outlive the lock.
  return it->second;
}

std::optional<Account> Store::FindAccountByName(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, a] : accounts_) {
    if (a.name == name) return a;
  }
  return std::nullopt;
}

}  // namespace crv::devservice
