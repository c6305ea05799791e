// The service's records: accounts, pools and their members, liveries with their versions,
// exclusions, linked devices, and what devices reported. Everything lives in memory under one
// lock that is held only for short record changes. A change only marks the records changed;
// SaveChanges writes them to the file (JSON, rewritten atomically), and the service's
// StoreWriter calls it soon after changes and once more at stop, so the service comes back as
// it was after a restart while a recording call costs the same in a large store as in a small
// one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_error.h"
#include "json_fields.h"
#include "manifest_hash.h"

namespace crv::devservice {

struct Account {
  std::int64_t id = 0;
  std::string name;
};

struct Pool {
  std::int64_t id = 0;
  std::string name;
};

struct Member {
  std::int64_t id = 0;
  std::int64_t pool_id = 0;
  std::int64_t account_id = 0;
  std::string role;  // "owner", "admin", "member" or "viewer"
};

struct Livery {
  std::int64_t id = 0;
  std::int64_t pool_id = 0;
  std::string aircraft;
  std::string name;
  std::string status = "active";
  std::int64_t owner_id = 0;  // the account that shares it
  std::int64_t current_version_id = 0;
};

struct Version {
  std::int64_t id = 0;
  std::int64_t livery_id = 0;
  std::int64_t version_no = 0;
  std::vector<VersionFile> files;  // sorted by path
  std::string manifest_hash;
  std::int64_t total_bytes = 0;
  std::int64_t publisher_id = 0;
  std::string created_at;
};

struct Exclusion {
  std::int64_t id = 0;
  std::int64_t pool_id = 0;
  std::int64_t account_id = 0;
  std::optional<std::int64_t> device_id;  // none: every device of the account
  std::optional<std::string> aircraft;
  std::optional<std::int64_t> livery_id;
};

struct Device {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string name;
  std::string token_hash;
  std::string agent_version;
  std::vector<std::string> dcs_variants;
  std::string user_agent;
  std::string linked_at;
  std::string last_seen;
};

struct Settings {
  std::string latest_agent = "0.1.11";
  std::int64_t link_expires_in = 600;
  std::int64_t chunk_size = 52'428'800;
  // The link page address link start announces; empty: http://<Host>/link. Tests set odd ones
  // (a javascript: address) to see how agents show them.
  std::string link_url;
};

// An authenticated device.
struct Caller {
  std::int64_t device_id = 0;
  std::int64_t account_id = 0;
};

struct HelloInfo {
  std::string user_name;
  std::int64_t device_id = 0;
  std::string latest_agent;
};

struct PublishRequest {
  std::int64_t account_id = 0;
  std::int64_t pool_id = 0;
  std::string aircraft;
  std::string name;
  std::vector<VersionFile> files;
  std::int64_t reserved_livery_id = 0;  // id to give a new livery, 0 for a fresh one
  bool require_share_role = true;       // false for admin publishing
  // Admin only: matches an existing livery by its exact name, as a service that tells letter
  // cases apart would, so that a pool can hold two names that differ only in letter case.
  bool exact_name = false;
};

struct PublishTarget {
  std::int64_t livery_id = 0;  // the existing livery, or 0 when the publish creates one
};

struct CommitResult {
  std::int64_t livery_id = 0;
  std::int64_t version_id = 0;
  std::int64_t version_no = 0;
  std::string manifest_hash;
  std::int64_t total_bytes = 0;
  std::int64_t file_count = 0;
};

struct StateItem {
  std::int64_t livery_id = 0;
  std::optional<std::int64_t> installed_version_id;
  std::string state;
};

class Store {
 public:
  // `file` empty: nothing is saved.
  explicit Store(std::filesystem::path file);

  // Reads the saved file when there is one. A missing file is an empty store.
  std::expected<void, std::string> Load();
  bool Empty() const;

  // Administration.
  std::expected<Account, ApiError> CreateAccount(std::string name);
  std::expected<Pool, ApiError> CreatePool(std::string name);
  // Adds the account to the pool, or changes its role when it is a member already.
  std::expected<Member, ApiError> SetMember(std::int64_t pool_id, std::int64_t account_id,
                                            std::string role);
  std::expected<void, ApiError> RemoveMember(std::int64_t pool_id, std::int64_t account_id);
  std::expected<Device, ApiError> CreateDevice(std::int64_t account_id, std::string name,
                                               std::string token_hash);
  std::expected<void, ApiError> RemoveDevice(std::int64_t device_id);
  std::expected<void, ApiError> SetLiveryStatus(std::int64_t livery_id, std::string status);
  std::expected<Exclusion, ApiError> AddExclusion(Exclusion exclusion);
  std::expected<void, ApiError> RemoveExclusion(std::int64_t id);
  Settings GetSettings() const;
  void SetSettings(const Settings& settings);
  std::vector<Account> Accounts() const;
  std::optional<Account> FindAccount(std::int64_t id) const;
  std::optional<Account> FindAccountByName(std::string_view name) const;

  // Agent calls.
  std::optional<Caller> Authenticate(std::string_view token_hash) const;
  std::expected<HelloInfo, ApiError> RecordHello(std::int64_t device_id, std::string agent_version,
                                                 std::vector<std::string> dcs_variants,
                                                 std::string user_agent);
  // The sync answer for one device, as compact JSON text; the entity tag is derived from it.
  std::string SyncBody(const Caller& caller) const;
  std::expected<std::vector<VersionFile>, ApiError> VersionFiles(std::int64_t account_id,
                                                                 std::int64_t version_id) const;
  // True when a version in one of the account's pools holds this blob.
  bool CanReadBlob(std::int64_t account_id, std::string_view hash) const;
  std::expected<void, ApiError> RecordState(const Caller& caller, std::int64_t pool_id,
                                            std::vector<StateItem> items);
  std::expected<void, ApiError> RecordDownload(const Caller& caller, std::int64_t livery_id,
                                               std::int64_t version_id, std::int64_t bytes);

  // Publishing. CheckPublish answers whether a version with this manifest hash could be
  // committed now: 404/403 for pool and role, 409 when another account shares a livery of that
  // name in the pool, 409 with "identical" when it is the current version already.
  std::expected<PublishTarget, ApiError> CheckPublish(const PublishRequest& request,
                                                      std::string_view manifest_hash) const;
  std::expected<CommitResult, ApiError> CommitVersion(const PublishRequest& request);
  std::int64_t ReserveLiveryId();

  // Views for the admin interface.
  Json Snapshot() const;
  Json Reports() const;

  // Saving. Writes the records to the file when they changed since the last write: a copy is
  // taken under the lock, and the JSON and the file (written to "<file>.tmp", then renamed over
  // it) are made outside it, so calls go on meanwhile. A failed write keeps the records marked
  // changed, so the next call tries again. Without a file there is nothing to write.
  std::expected<void, std::string> SaveChanges();
  // Blocks until the records changed since the last write (true) or `stop` is requested (false).
  bool WaitForChanges(std::stop_token stop);

 private:
  struct StateReport {
    std::int64_t device_id = 0;
    std::int64_t pool_id = 0;
    std::vector<StateItem> items;
    std::string at;
  };
  struct DownloadReport {
    std::int64_t device_id = 0;
    std::int64_t livery_id = 0;
    std::int64_t version_id = 0;
    std::int64_t bytes = 0;
    std::string at;
  };
  // One report, as saved and as the admin interface lists it.
  static Json ReportJson(const StateReport& r);
  static Json DownloadJson(const DownloadReport& d);

  const Member* MemberLocked(std::int64_t pool_id, std::int64_t account_id) const;
  // The pool's livery of that aircraft folder and name, ASCII letter case aside (or exactly).
  const Livery* FindLiveryLocked(std::int64_t pool_id, std::string_view aircraft,
                                 std::string_view name, bool exact = false) const;
  // Lists a new livery for FindLiveryLocked; listing one again changes nothing.
  void IndexLiveryLocked(const Livery& livery);
  std::expected<const Livery*, ApiError> CheckPublishLocked(const PublishRequest& request,
                                                            std::string_view manifest_hash) const;
  // The saved records, copied under `mu_` so that they become JSON outside it.
  struct Records {
    std::int64_t next_id = 0;
    Settings settings;
    std::map<std::int64_t, Account> accounts;
    std::map<std::int64_t, Pool> pools;
    std::map<std::int64_t, Member> members;
    std::map<std::int64_t, Livery> liveries;
    std::map<std::int64_t, Version> versions;
    std::map<std::int64_t, Exclusion> exclusions;
    std::map<std::int64_t, Device> devices;
    std::vector<StateReport> latest_states;
    std::vector<StateReport> state_history;
    std::vector<DownloadReport> downloads;
  };
  // `with_reports` false leaves out the devices' reports, which the admin view shows apart.
  Records CopyLocked(bool with_reports = true) const;
  static Json RecordsJson(const Records& records);
  void FromJson(const Json& doc);
  // Every change calls this while it holds `mu_`, so that the writer picks the change up.
  void MarkChangedLocked();

  std::filesystem::path file_;
  mutable std::mutex mu_;
  std::map<std::int64_t, Account> accounts_;
  std::map<std::int64_t, Pool> pools_;
  std::map<std::int64_t, Member> members_;
  std::map<std::int64_t, Livery> liveries_;
  std::map<std::int64_t, Version> versions_;
  std::map<std::int64_t, Exclusion> exclusions_;
  std::map<std::int64_t, Device> devices_;
  std::map<std::string, std::int64_t, std::less<>> device_by_hash_;
  std::map<std::string, std::set<std::int64_t>, std::less<>> blob_pools_;  // hash -> pool ids
  // (pool id, aircraft folder, livery name) with ASCII letters in lower case -> livery ids, so
  // that publishing finds a livery without reading them all. Liveries are never renamed or
  // removed, so entries are only added.
  std::map<std::tuple<std::int64_t, std::string, std::string>, std::set<std::int64_t>>
      livery_names_;
  // The latest state report of each device for each pool, and the recent history.
  std::map<std::pair<std::int64_t, std::int64_t>, StateReport> latest_states_;
  std::vector<StateReport> state_history_;
  std::vector<DownloadReport> downloads_;
  Settings settings_;
  std::int64_t next_id_ = 1;  // one sequence for every kind of record
  // Changes counted, and the count the file holds; they differ while records wait to be saved.
  std::uint64_t changes_ = 0;
  std::uint64_t saved_changes_ = 0;
  std::condition_variable_any changed_;

  // Serializes writers of the file, so an older copy never replaces a newer one. Taken before
  // `mu_`, never while holding it.
  std::mutex file_mu_;
};

}  // namespace crv::devservice
