#include "store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <system_error>

#include "encoding.h"
#include "sha256.h"

namespace crv::devservice {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHistoryLimit = 1000;
constexpr std::array<std::string_view, 4> kRoles = {"owner", "admin", "member", "viewer"};
constexpr std::array<std::string_view, 4> kStateWords = {"installed", "pending", "conflict",
                                                         "excluded"};

std::string Now() { return FormatTime(std::chrono::system_clock::now()); }

// Livery names are matched without regard to ASCII letter case, as folder names on Windows.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Json OptionalJson(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json OptionalJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<std::int64_t> OptionalInt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::string> OptionalString(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json FilesJson(const std::vector<VersionFile>& files) {
  Json out = Json::array();
  for (const auto& f : files) out.push_back({{"path", f.path}, {"hash", f.hash}, {"size", f.size}});
  return out;
}

std::vector<VersionFile> FilesFromJson(const Json& j) {
  std::vector<VersionFile> out;
  if (!j.is_array()) return out;
  for (const auto& f : j) {
    out.push_back({f.value("path", ""), f.value("hash", ""), f.value("size", std::int64_t{0})});
  }
  return out;
}

Json ItemsJson(const std::vector<StateItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    out.push_back({{"livery_id", item.livery_id},
                   {"installed_version_id", OptionalJson(item.installed_version_id)},
                   {"state", item.state}});
  }
  return out;
}

std::vector<StateItem> ItemsFromJson(const Json& j) {
  std::vector<StateItem> out;
  if (!j.is_array()) return out;
  for (const auto& item : j) {
    out.push_back({item.value("livery_id", std::int64_t{0}),
                   OptionalInt(item, "installed_version_id"), item.value("state", "")});
  }
  return out;
}

template <typename T>
void TrimHistory(std::vector<T>& history) {
  if (history.size() > kHistoryLimit) {
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - kHistoryLimit));
  }
}

}  // namespace

Store::Store(fs::path file) : file_(std::move(file)) {}

bool Store::Empty() const {
  std::lock_guard lock(mu_);
  return accounts_.empty() && pools_.empty();
}

// ---- persistence -------------------------------------------------------------------------

Json Store::ToJsonLocked() const {
  Json doc;
  doc["next_id"] = next_id_;
  doc["settings"] = {{"latest_agent", settings_.latest_agent},
                     {"link_expires_in", settings_.link_expires_in},
                     {"chunk_size", settings_.chunk_size},
                     {"link_url", settings_.link_url}};
  Json& accounts = doc["accounts"] = Json::array();
  for (const auto& [id, a] : accounts_) accounts.push_back({{"id", id}, {"name", a.name}});
  Json& pools = doc["pools"] = Json::array();
  for (const auto& [id, p] : pools_) pools.push_back({{"id", id}, {"name", p.name}});
  Json& members = doc["members"] = Json::array();
  for (const auto& [id, m] : members_) {
    members.push_back(
        {{"id", id}, {"pool_id", m.pool_id}, {"account_id", m.account_id}, {"role", m.role}});
  }
  Json& liveries = doc["liveries"] = Json::array();
  for (const auto& [id, l] : liveries_) {
    liveries.push_back({{"id", id},
                        {"pool_id", l.pool_id},
                        {"aircraft_folder", l.aircraft},
                        {"livery_name", l.name},
                        {"status", l.status},
                        {"owner_id", l.owner_id},
                        {"current_version_id", l.current_version_id}});
  }
  Json& versions = doc["versions"] = Json::array();
  for (const auto& [id, v] : versions_) {
    versions.push_back({{"id", id},
                        {"livery_id", v.livery_id},
                        {"version_no", v.version_no},
                        {"files", FilesJson(v.files)},
                        {"publisher_id", v.publisher_id},
                        {"created_at", v.created_at}});
  }
  Json& exclusions = doc["exclusions"] = Json::array();
  for (const auto& [id, e] : exclusions_) {
    exclusions.push_back({{"id", id},
                          {"pool_id", e.pool_id},
                          {"account_id", e.account_id},
                          {"device_id", OptionalJson(e.device_id)},
                          {"aircraft_folder", OptionalJson(e.aircraft)},
                          {"livery_id", OptionalJson(e.livery_id)}});
  }
  Json& devices = doc["devices"] = Json::array();
  for (const auto& [id, d] : devices_) {
    devices.push_back({{"id", id},
                       {"account_id", d.account_id},
                       {"name", d.name},
                       {"token_hash", d.token_hash},
                       {"agent_version", d.agent_version},
                       {"dcs_variants", d.dcs_variants},
                       {"user_agent", d.user_agent},
                       {"linked_at", d.linked_at},
                       {"last_seen", d.last_seen}});
  }
  Json& states = doc["latest_states"] = Json::array();
  for (const auto& [key, r] : latest_states_) {
    states.push_back(ReportJson(r));
  }
  Json& history = doc["state_history"] = Json::array();
  for (const auto& r : state_history_) {
    history.push_back(ReportJson(r));
  }
  Json& downloads = doc["downloads"] = Json::array();
  for (const auto& d : downloads_) {
    downloads.push_back(DownloadJson(d));
  }
  return doc;
}

void Store::FromJson(const Json& doc) {
  next_id_ = doc.value("next_id", std::int64_t{1});
  if (auto s = doc.find("settings"); s != doc.end() && s->is_object()) {
    settings_.latest_agent = s->value("latest_agent", settings_.latest_agent);
    settings_.link_expires_in = s->value("link_expires_in", settings_.link_expires_in);
    settings_.chunk_size = s->value("chunk_size", settings_.chunk_size);
    settings_.link_url = s->value("link_url", settings_.link_url);
  }
  auto each = [&](const char* key, auto&& fn) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return;
    for (const auto& item : *it) {
      if (item.is_object()) fn(item);
    }
  };
  each("accounts", [&](const Json& j) {
    Account a{j.value("id", std::int64_t{0}), j.value("name", "")};
    accounts_[a.id] = a;
  });
  each("pools", [&](const Json& j) {
    Pool p{j.value("id", std::int64_t{0}), j.value("name", "")};
    pools_[p.id] = p;
  });
  each("members", [&](const Json& j) {
    Member m{j.value("id", std::int64_t{0}), j.value("pool_id", std::int64_t{0}),
             j.value("account_id", std::int64_t{0}), j.value("role", "member")};
    members_[m.id] = m;
  });
  each("liveries", [&](const Json& j) {
    Livery l;
    l.id = j.value("id", std::int64_t{0});
    l.pool_id = j.value("pool_id", std::int64_t{0});
    l.aircraft = j.value("aircraft_folder", "");
    l.name = j.value("livery_name", "");
    l.status = j.value("status", "active");
    l.owner_id = j.value("owner_id", std::int64_t{0});
    l.current_version_id = j.value("current_version_id", std::int64_t{0});
    liveries_[l.id] = l;
  });
  each("versions", [&](const Json& j) {
    Version v;
    v.id = j.value("id", std::int64_t{0});
    v.livery_id = j.value("livery_id", std::int64_t{0});
    v.version_no = j.value("version_no", std::int64_t{0});
    v.files = FilesFromJson(j.value("files", Json::array()));
    v.publisher_id = j.value("publisher_id", std::int64_t{0});
    v.created_at = j.value("created_at", "");
    // The hash and total are derived, never trusted from the file.
    v.manifest_hash = ManifestHash(v.files);
    for (const auto& f : v.files) v.total_bytes += f.size;
    versions_[v.id] = v;
  });
  each("exclusions", [&](const Json& j) {
    Exclusion e;
    e.id = j.value("id", std::int64_t{0});
    e.pool_id = j.value("pool_id", std::int64_t{0});
    e.account_id = j.value("account_id", std::int64_t{0});
    e.device_id = OptionalInt(j, "device_id");
    e.aircraft = OptionalString(j, "aircraft_folder");
    e.livery_id = OptionalInt(j, "livery_id");
    exclusions_[e.id] = e;
  });
  each("devices", [&](const Json& j) {
    Device d;
    d.id = j.value("id", std::int64_t{0});
    d.account_id = j.value("account_id", std::int64_t{0});
    d.name = j.value("name", "");
    d.token_hash = j.value("token_hash", "");
    d.agent_version = j.value("agent_version", "");
    if (auto v = j.find("dcs_variants"); v != j.end() && v->is_array()) {
      for (const auto& s : *v) {
        if (s.is_string()) d.dcs_variants.push_back(s.get<std::string>());
      }
    }
    d.user_agent = j.value("user_agent", "");
    d.linked_at = j.value("linked_at", "");
    d.last_seen = j.value("last_seen", "");
    devices_[d.id] = d;
    device_by_hash_[d.token_hash] = d.id;
  });
  auto report = [](const Json& j) {
    return StateReport{j.value("device_id", std::int64_t{0}), j.value("pool_id", std::int64_t{0}),
                       ItemsFromJson(j.value("items", Json::array())), j.value("at", "")};
  };
  each("latest_states", [&](const Json& j) {
    StateReport r = report(j);
    latest_states_[{r.device_id, r.pool_id}] = r;
  });
  each("state_history", [&](const Json& j) { state_history_.push_back(report(j)); });
  each("downloads", [&](const Json& j) {
    downloads_.push_back({j.value("device_id", std::int64_t{0}),
                          j.value("livery_id", std::int64_t{0}),
                          j.value("version_id", std::int64_t{0}), j.value("bytes", std::int64_t{0}),
                          j.value("at", "")});
  });
  for (const auto& [id, v] : versions_) {
    auto l = liveries_.find(v.livery_id);
    if (l == liveries_.end()) continue;
    for (const auto& f : v.files) blob_pools_[f.hash].insert(l->second.pool_id);
  }
}

std::expected<void, std::string> Store::Load() {
  if (file_.empty()) return {};
  std::error_code ec;
  if (!fs::exists(file_, ec)) return {};
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file_.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(file_.string() + " is not a valid saved state");
  }
  std::lock_guard lock(mu_);
  FromJson(doc);
  return {};
}

void Store::Persist() {
  if (file_.empty()) return;
  Json doc;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    doc = ToJsonLocked();
    seq = ++change_seq_;
  }
  std::string text = DumpJson(doc, 1);
  std::lock_guard file_lock(file_mu_);
  if (seq <= written_seq_) return;  // a newer snapshot is on disk already
  fs::path temp = file_;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return;  // the records stay in memory; the next change tries again
  }
  std::error_code ec;
  fs::rename(temp, file_, ec);
  if (!ec) written_seq_ = seq;
}

// ---- administration ----------------------------------------------------------------------

std::expected<Account, ApiError> Store::CreateAccount(std::string name) {
  if (name.empty()) return std::unexpected(ApiError{422, "name: must not be empty"});
  Account account;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, a] : accounts_) {
      if (a.name == name) return std::unexpected(ApiError{409, "account name is taken"});
    }
    account = Account{next_id_++, std::move(name)};
    accounts_[account.id] = account;
  }
  Persist();
  return account;
}

std::expected<Pool, ApiError> Store::CreatePool(std::string name) {
  if (name.empty()) return std::unexpected(ApiError{422, "name: must not be empty"});
  Pool pool;
  {
    std::lock_guard lock(mu_);
    pool = Pool{next_id_++, std::move(name)};
    pools_[pool.id] = pool;
  }
  Persist();
  return pool;
}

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
      member = *existing;
      member.role = role;
    } else {
      member = Member{next_id_++, pool_id, account_id, role};
    }
    members_[member.id] = member;
  }
  Persist();
  return member;
}

std::expected<void, ApiError> Store::RemoveMember(std::int64_t pool_id, std::int64_t account_id) {
  {
    std::lock_guard lock(mu_);
    const Member* m = MemberLocked(pool_id, account_id);
    if (m == nullptr) return std::unexpected(ApiError{404, "not a member of this pool"});
    members_.erase(m->id);
  }
  Persist();
  return {};
}

std::expected<Device, ApiError> Store::CreateDevice(std::int64_t account_id, std::string name,
                                                    std::string token_hash) {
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
      device = existing;
    } else {
      device.id = next_id_++;
      device.account_id = account_id;
      device.name = std::move(name);
      device.token_hash = token_hash;
      device.linked_at = Now();
      devices_[device.id] = device;
      device_by_hash_[token_hash] = device.id;
    }
  }
  Persist();
  return device;
}

std::expected<void, ApiError> Store::RemoveDevice(std::int64_t device_id) {
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return std::unexpected(ApiError{404, "device not found"});
    device_by_hash_.erase(it->second.token_hash);
    devices_.erase(it);
  }
  Persist();
  return {};
}

std::expected<void, ApiError> Store::SetLiveryStatus(std::int64_t livery_id, std::string status) {
  if (status.empty()) return std::unexpected(ApiError{422, "status: must not be empty"});
  {
    std::lock_guard lock(mu_);
    auto it = liveries_.find(livery_id);
    if (it == liveries_.end()) return std::unexpected(ApiError{404, "livery not found"});
    it->second.status = std::move(status);
  }
  Persist();
  return {};
}

std::expected<Exclusion, ApiError> Store::AddExclusion(Exclusion exclusion) {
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
    exclusion.id = next_id_++;
    exclusions_[exclusion.id] = exclusion;
  }
  Persist();
  return exclusion;
}

std::expected<void, ApiError> Store::RemoveExclusion(std::int64_t id) {
  {
    std::lock_guard lock(mu_);
    if (exclusions_.erase(id) == 0) return std::unexpected(ApiError{404, "exclusion not found"});
  }
  Persist();
  return {};
}

Settings Store::GetSettings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Store::SetSettings(const Settings& settings) {
  {
    std::lock_guard lock(mu_);
    settings_ = settings;
  }
  Persist();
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
  return it->second;
}

std::optional<Account> Store::FindAccountByName(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, a] : accounts_) {
    if (a.name == name) return a;
  }
  return std::nullopt;
}

// ---- agent calls -------------------------------------------------------------------------

std::optional<Caller> Store::Authenticate(std::string_view token_hash) const {
  std::lock_guard lock(mu_);
  auto it = device_by_hash_.find(token_hash);
  if (it == device_by_hash_.end()) return std::nullopt;
  auto d = devices_.find(it->second);
  if (d == devices_.end()) return std::nullopt;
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
    if (d == devices_.end()) return std::unexpected(ApiError{401, "device is no longer linked"});
    d->second.agent_version = std::move(agent_version);
    d->second.dcs_variants = std::move(dcs_variants);
    d->second.user_agent = std::move(user_agent);
    d->second.last_seen = Now();
    auto a = accounts_.find(d->second.account_id);
    info.user_name = a == accounts_.end() ? std::string() : a->second.name;
    info.device_id = device_id;
    info.latest_agent = settings_.latest_agent;
  }
  Persist();
  return info;
}

std::string Store::SyncBody(const Caller& caller) const {
  Json doc;
  {
    std::lock_guard lock(mu_);
    Json pools = Json::array();
    for (const auto& [pool_id, pool] : pools_) {
      const Member* me = MemberLocked(pool_id, caller.account_id);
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
      if (auto r = latest_states_.find({caller.device_id, pool_id}); r != latest_states_.end()) {
        report = &r->second;
      }
      Json liveries = Json::array();
      for (const auto& [lid, l] : liveries_) {
        if (l.pool_id != pool_id) continue;
        const Version* v = nullptr;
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
    doc = {{"pools", std::move(pools)}, {"latest_agent", settings_.latest_agent}};
  }
  return DumpJson(doc);
}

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
  for (std::int64_t pool_id : it->second) {
    if (MemberLocked(pool_id, account_id) != nullptr) return true;
  }
  return false;
}

std::expected<void, ApiError> Store::RecordState(const Caller& caller, std::int64_t pool_id,
                                                 std::vector<StateItem> items) {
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
    latest_states_[{caller.device_id, pool_id}] = report;
    state_history_.push_back(std::move(report));
    TrimHistory(state_history_);
  }
  Persist();
  return {};
}

std::expected<void, ApiError> Store::RecordDownload(const Caller& caller, std::int64_t livery_id,
                                                    std::int64_t version_id, std::int64_t bytes) {
  if (bytes < 0) return std::unexpected(ApiError{422, "bytes: must not be negative"});
  {
    std::lock_guard lock(mu_);
    auto l = liveries_.find(livery_id);
    if (l == liveries_.end() || MemberLocked(l->second.pool_id, caller.account_id) == nullptr) {
      return std::unexpected(ApiError{404, "livery not found"});
    }
    auto v = versions_.find(version_id);
    if (v == versions_.end() || v->second.livery_id != livery_id) {
      return std::unexpected(ApiError{422, "version_id: not a version of livery " +
                                               std::to_string(livery_id)});
    }
    downloads_.push_back({caller.device_id, livery_id, version_id, bytes, Now()});
    TrimHistory(downloads_);
  }
  Persist();
  return {};
}

// ---- publishing --------------------------------------------------------------------------

const Livery* Store::FindLiveryLocked(std::int64_t pool_id, std::string_view aircraft,
                                      std::string_view name) const {
  for (const auto& [id, l] : liveries_) {
    if (l.pool_id == pool_id && SameName(l.aircraft, aircraft) && SameName(l.name, name)) return &l;
  }
  return nullptr;
}

std::expected<const Livery*, ApiError> Store::CheckPublishLocked(
    const PublishRequest& request, std::string_view manifest_hash) const {
  if (!pools_.contains(request.pool_id)) return std::unexpected(ApiError{404, "pool not found"});
  const Member* member = MemberLocked(request.pool_id, request.account_id);
  if (member == nullptr) return std::unexpected(ApiError{403, "you are not a member of this pool"});
  if (request.require_share_role && member->role == "viewer") {
    return std::unexpected(ApiError{403, "viewers cannot share liveries in this pool"});
  }
  const Livery* livery = FindLiveryLocked(request.pool_id, request.aircraft, request.name);
  if (livery == nullptr) return livery;
  if (livery->owner_id != request.account_id) {
    return std::unexpected(ApiError{409, "another member already shares " + livery->aircraft +
                                             "/" + livery->name + " in this pool"});
  }
  if (auto v = versions_.find(livery->current_version_id);
      v != versions_.end() && v->second.manifest_hash == manifest_hash) {
    return std::unexpected(ApiError{
        409, "identical content: " + livery->aircraft + "/" + livery->name + " version " +
                 std::to_string(v->second.version_no) + " already holds exactly these files"});
  }
  return livery;
}

std::expected<PublishTarget, ApiError> Store::CheckPublish(const PublishRequest& request,
                                                           std::string_view manifest_hash) const {
  std::lock_guard lock(mu_);
  auto livery = CheckPublishLocked(request, manifest_hash);
  if (!livery) return std::unexpected(livery.error());
  return PublishTarget{*livery ? (*livery)->id : 0};
}

std::int64_t Store::ReserveLiveryId() {
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  Persist();  // an id handed out must never come back after a restart
  return id;
}

std::expected<CommitResult, ApiError> Store::CommitVersion(const PublishRequest& request) {
  std::vector<VersionFile> files = request.files;
  std::sort(files.begin(), files.end(),
            [](const VersionFile& a, const VersionFile& b) { return a.path < b.path; });
  std::string manifest_hash = ManifestHash(files);
  std::int64_t total = 0;
  for (const auto& f : files) total += f.size;

  CommitResult result;
  {
    std::lock_guard lock(mu_);
    auto found = CheckPublishLocked(request, manifest_hash);
    if (!found) return std::unexpected(found.error());
    Livery livery;
    if (*found != nullptr) {
      livery = **found;
    } else {
      livery.id = request.reserved_livery_id;
      if (livery.id == 0 || liveries_.contains(livery.id)) livery.id = next_id_++;
      livery.pool_id = request.pool_id;
      livery.aircraft = request.aircraft;
      livery.name = request.name;
      livery.owner_id = request.account_id;
      livery.status = "active";
    }
    std::int64_t version_no = 1;
    for (const auto& [id, v] : versions_) {
      if (v.livery_id == livery.id) version_no = std::max(version_no, v.version_no + 1);
    }
    Version version;
    version.id = next_id_++;
    version.livery_id = livery.id;
    version.version_no = version_no;
    version.files = std::move(files);
    version.manifest_hash = manifest_hash;
    version.total_bytes = total;
    version.publisher_id = request.account_id;
    version.created_at = Now();
    for (const auto& f : version.files) blob_pools_[f.hash].insert(livery.pool_id);
    livery.current_version_id = version.id;
    result = CommitResult{livery.id,    version.id, version_no, manifest_hash, total,
                          static_cast<std::int64_t>(version.files.size())};
    versions_[version.id] = std::move(version);
    liveries_[livery.id] = std::move(livery);
  }
  Persist();
  return result;
}

// ---- views -------------------------------------------------------------------------------

Json Store::Snapshot() const {
  Json doc;
  {
    std::lock_guard lock(mu_);
    doc = ToJsonLocked();
  }
  // The views add what the file leaves derived.
  for (auto& v : doc["versions"]) {
    std::int64_t total = 0;
    std::vector<VersionFile> files = FilesFromJson(v["files"]);
    for (const auto& f : files) total += f.size;
    v["manifest_hash"] = ManifestHash(files);
    v["total_bytes"] = total;
    v["file_count"] = files.size();
  }
  doc.erase("state_history");
  doc.erase("downloads");
  doc.erase("latest_states");
  return doc;
}

Json Store::ReportJson(const StateReport& r) {
  return {{"device_id", r.device_id}, {"pool_id", r.pool_id}, {"items", ItemsJson(r.items)}, {"at", r.at}};
}

Json Store::DownloadJson(const DownloadReport& d) {
  return {{"device_id", d.device_id},
          {"livery_id", d.livery_id},
          {"version_id", d.version_id},
          {"bytes", d.bytes},
          {"at", d.at}};
}

Json Store::Reports() const {
  std::lock_guard lock(mu_);
  Json out;
  Json& latest = out["states"] = Json::array();
  for (const auto& [key, r] : latest_states_) {
    latest.push_back(ReportJson(r));
  }
  Json& history = out["state_history"] = Json::array();
  for (const auto& r : state_history_) {
    history.push_back(ReportJson(r));
  }
  Json& downloads = out["downloads"] = Json::array();
  for (const auto& d : downloads_) {
    downloads.push_back(DownloadJson(d));
  }
  Json& hellos = out["devices"] = Json::array();
  for (const auto& [id, d] : devices_) {
    hellos.push_back({{"device_id", id},
                      {"account_id", d.account_id},
                      {"name", d.name},
                      {"agent_version", d.agent_version},
                      {"dcs_variants", d.dcs_variants},
                      {"user_agent", d.user_agent},
                      {"last_seen", d.last_seen}});
  }
  return out;
}

}  // namespace crv::devservice
