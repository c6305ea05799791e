// The store's file: every record as one JSON document, written atomically when the records
// changed and read back at start.
#include "store.h"

#include <fstream>
#include <system_error>

#include "store_shared.h"

namespace crv::devservice {

namespace fs = std::filesystem;

using store_internal::FilesFromJson;
using store_internal::OptionalJson;

namespace {

// Returns nothing when the key is absent or holds anything but an integer. OptionalJson writes
// null for a missing value, so a saved null reads back as no value.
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

// A missing field falls back to livery id 0, no installed version or an empty state, so the item
// still keeps its place in the list.
std::vector<StateItem> ItemsFromJson(const Json& j) {
  std::vector<StateItem> out;
  if (!j.is_array()) return out;
  for (const auto& item : j) {
    out.push_back({item.value("livery_id", std::int64_t{0}),
                   OptionalInt(item, "installed_version_id"), item.value("state", "")});
  }
  return out;
}


}  // namespace

// Copies the records while the caller holds mu_, so that building the JSON can run on the copy
// without the lock. With `with_reports` false the latest states, history and downloads stay empty,
// which spares copying lists that Snapshot drops anyway. The lookup tables livery_names_,
// device_by_hash_ and blob_pools_ are not copied, because FromJson rebuilds them.
Store::Records Store::CopyLocked(bool with_reports) const {
  Records r;
  r.next_id = next_id_;
  r.settings = settings_;
  r.accounts = accounts_;
  r.pools = pools_;
  r.members = members_;
  r.liveries = liveries_;
  r.versions = versions_;
  r.exclusions = exclusions_;
  r.devices = devices_;
  if (!with_reports) return r;
  r.latest_states.reserve(latest_states_.size());
  // The key is dropped because each report carries its device and pool, from which FromJson makes
  // the key again.
  for (const auto& [key, report] : latest_states_) r.latest_states.push_back(report);
  r.state_history = state_history_;
  r.downloads = downloads_;
  return r;
}

// Reads only `r`, so it needs no lock. The key names must stay equal to those in FromJson, where a
// missing key becomes a default and not an error. Versions must be written in map order, one
// element each, because Snapshot pairs them with the records by position.
Json Store::RecordsJson(const Records& r) {
  Json doc;
  doc["next_id"] = r.next_id;
  doc["settings"] = {{"latest_agent", r.settings.latest_agent},
                     {"link_expires_in", r.settings.link_expires_in},
                     {"chunk_size", r.settings.chunk_size},
                     {"link_url", r.settings.link_url}};
  Json& accounts = doc["accounts"] = Json::array();
  for (const auto& [id, a] : r.accounts) accounts.push_back({{"id", id}, {"name", a.name}});
  Json& pools = doc["pools"] = Json::array();
  for (const auto& [id, p] : r.pools) pools.push_back({{"id", id}, {"name", p.name}});
  Json& members = doc["members"] = Json::array();
  for (const auto& [id, m] : r.members) {
    members.push_back(
        {{"id", id}, {"pool_id", m.pool_id}, {"account_id", m.account_id}, {"role", m.role}});
  }
  Json& liveries = doc["liveries"] = Json::array();
  for (const auto& [id, l] : r.liveries) {
    liveries.push_back({{"id", id},
                        {"pool_id", l.pool_id},
                        {"aircraft_folder", l.aircraft},
                        {"livery_name", l.name},
                        {"status", l.status},
                        {"owner_id", l.owner_id},
                        {"current_version_id", l.current_version_id}});
  }
  Json& versions = doc["versions"] = Json::array();
  for (const auto& [id, v] : r.versions) {
    // manifest_hash and total_bytes are left out because FromJson computes them from the files;
    // Snapshot adds them for its own answer.
    versions.push_back({{"id", id},
                        {"livery_id", v.livery_id},
                        {"version_no", v.version_no},
                        {"files", FilesJson(v.files)},
                        {"publisher_id", v.publisher_id},
                        {"created_at", v.created_at}});
  }
  Json& exclusions = doc["exclusions"] = Json::array();
  for (const auto& [id, e] : r.exclusions) {
    exclusions.push_back({{"id", id},
                          {"pool_id", e.pool_id},
                          {"account_id", e.account_id},
                          {"device_id", OptionalJson(e.device_id)},
                          {"aircraft_folder", OptionalJson(e.aircraft)},
                          {"livery_id", OptionalJson(e.livery_id)}});
  }
  Json& devices = doc["devices"] = Json::array();
  for (const auto& [id, d] : r.devices) {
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
  for (const auto& report : r.latest_states) states.push_back(ReportJson(report));
  Json& history = doc["state_history"] = Json::array();
  for (const auto& report : r.state_history) history.push_back(ReportJson(report));
  Json& downloads = doc["downloads"] = Json::array();
  for (const auto& d : r.downloads) downloads.push_back(DownloadJson(d));
  return doc;
}

// Adds the document's records to the store; the caller holds mu_. Nothing is cleared first, so it
// expects an empty store: a second call would append the history and downloads again.
void Store::FromJson(const Json& doc) {
  // The counter is saved and not worked out from the highest record id, because ReserveLiveryId
  // can hand out ids that no record carries yet.
  next_id_ = doc.value("next_id", std::int64_t{1});
  if (auto s = doc.find("settings"); s != doc.end() && s->is_object()) {
    // The present value is the fallback, so a setting absent from the file keeps what it had
    // before loading.
    settings_.latest_agent = s->value("latest_agent", settings_.latest_agent);
    settings_.link_expires_in = s->value("link_expires_in", settings_.link_expires_in);
    settings_.chunk_size = s->value("chunk_size", settings_.chunk_size);
    settings_.link_url = s->value("link_url", settings_.link_url);
  }
  // Calls `fn` for the objects in the array under `key`. A missing key or a value that is not an
  // array counts as an empty list, and elements that are not objects are skipped.
  auto each = [&](const char* key, auto&& fn) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return;
    for (const auto& item : *it) {
      if (item.is_object()) fn(item);
    }
  };
  each("accounts", [&](const Json& j) {
    Account a{j.value("id", std::int64_t{0}), j.value("name", "")};
    // When an id occurs twice, the later entry replaces the earlier one; this holds for the other
    // records kept by id too.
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
    // The name index is not in the file. Without this step FindLiveryLocked would miss the livery,
    // and the next publish under its name would create a second one.
    IndexLiveryLocked(l);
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
    // Rebuilds the lookup from token hash to device, which the file holds only as a field of each
    // device.
    device_by_hash_[d.token_hash] = d.id;
  });
  // Latest states and history share one JSON form, written by ReportJson, so one reader serves
  // both.
  auto report = [](const Json& j) {
    return StateReport{j.value("device_id", std::int64_t{0}), j.value("pool_id", std::int64_t{0}),
                       ItemsFromJson(j.value("items", Json::array())), j.value("at", "")};
  };
  each("latest_states", [&](const Json& j) {
    StateReport r = report(j);
    // Keyed by device and pool: of two entries for the same pair only the later one stays.
    latest_states_[{r.device_id, r.pool_id}] = r;
  });
  each("state_history", [&](const Json& j) { state_history_.push_back(report(j)); });
  each("downloads", [&](const Json& j) {
    downloads_.push_back({j.value("device_id", std::int64_t{0}),
                          j.value("livery_id", std::int64_t{0}),
                          j.value("version_id", std::int64_t{0}), j.value("bytes", std::int64_t{0}),
                          j.value("at", "")});
  });
  // Must come after both lists are read, because a version reaches its pool only through its
  // livery. If liveries in pools 2 and 5 hold the same file, its hash maps to both pools. A
  // version whose livery is absent adds nothing.
  for (const auto& [id, v] : versions_) {
    auto l = liveries_.find(v.livery_id);
    if (l == liveries_.end()) continue;
    for (const auto& f : v.files) blob_pools_[f.hash].insert(l->second.pool_id);
  }
}

// An empty path or a file that does not exist yet counts as success with nothing loaded. A file
// that cannot be opened or parsed is an error, returned before any record is touched. Loading does
// not raise changes_, so it causes no save by itself.
std::expected<void, std::string> Store::Load() {
  if (file_.empty()) return {};
  std::error_code ec;
  if (!fs::exists(file_, ec)) return {};
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file_.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, malformed text gives a discarded value, which the next check turns into
  // an error result.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(file_.string() + " is not a valid saved state");
  }
  std::lock_guard lock(mu_);
  FromJson(doc);
  return {};
}

// Call it with mu_ held, in the same locked section as the change itself. Otherwise SaveChanges
// could copy the records without the change but with its count, and treat it as saved.
void Store::MarkChangedLocked() {
  ++changes_;
  changed_.notify_all();
}

// Returns false once stop is requested, even with changes unsaved; StoreWriter::Stop writes those
// after joining its thread. After a failed save the counters still differ, so this returns at once
// and only the writer's pause spaces the retries.
bool Store::WaitForChanges(std::stop_token stop) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, stop, [this] { return changes_ != saved_changes_; });
  return !stop.stop_requested();
}

// file_mu_ is held throughout, so that two saves cannot write the same temporary file or finish
// out of order. mu_ is held only for the copy and for the final count, so other calls do not wait
// for the disk. The order is file_mu_ before mu_; taking them the other way round elsewhere could
// deadlock.
std::expected<void, std::string> Store::SaveChanges() {
  if (file_.empty()) return {};
  std::lock_guard file_lock(file_mu_);
  Records records;
  std::uint64_t changes = 0;
  {
    std::lock_guard lock(mu_);
    if (changes_ == saved_changes_) return {};
    records = CopyLocked();
    // The count belongs to this copy. If it is 7 here and reaches 9 during the write,
    // saved_changes_ becomes 7 and the two later changes still count as unsaved.
    changes = changes_;
  }
  std::string text = DumpJson(RecordsJson(records), 1);
  fs::path temp = file_;
  // The suffix is appended to the whole name, which keeps the temporary file in the target's
  // folder, where a rename can replace the target.
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so that a failure such as a full disk shows in the stream state
    // checked next; the destructor would drop it.
    out.close();
    if (!out) return std::unexpected("cannot write " + temp.string());
  }
  std::error_code ec;
  // The old file stays in place until the rename, so a failure up to here leaves the previous
  // document as it was.
  fs::rename(temp, file_, ec);
  if (ec) return std::unexpected("cannot replace " + file_.string() + ": " + ec.message());
  std::lock_guard lock(mu_);
  saved_changes_ = changes;
  return {};
}

}  // namespace crv::devservice
