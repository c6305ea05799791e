#pragma once

// The sync state: what the agent remembers between runs about its own work (the pool liveries
// it installed, the local liveries the user shares, the installs that failed, the last sync),
// held in memory as one State guarded by the state lock and kept as "state.json" in the agent
// directory.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "manifest/file.h"
#include "platform/fs.h"

namespace crv::state {

// A pool livery the agent installed into one DCS folder.
struct Managed {
  std::int64_t PoolID = 0;
  std::int64_t LiveryID = 0;
  std::int64_t VersionID = 0;
  std::string ManifestHash;
  std::string Aircraft;
  std::string Name;
  std::string RootPath;  // Path of the DCS folder it was installed into
  // The installed files with size and modification time, for quick checks; written null when
  // absent.
  std::optional<manifest::Cache> Files;
  friend bool operator==(const Managed&, const Managed&) = default;
};

// A local livery the user publishes to a pool.
struct Share {
  std::int64_t PoolID = 0;
  std::string Aircraft;
  std::string Name;
  std::string Path;           // full path of the local livery folder
  std::string LastHash;       // manifest hash last published; empty before the first
  std::int64_t LiveryID = 0;  // the service's id once known; left out of the file when 0
  manifest::Cache FileCache;  // left out of the file when empty
  std::string SessionID;      // upload in progress; left out when empty
  std::string LastError;      // last publication failure; left out when empty
  // The manifest hash of the content SessionID was opened for, so that a session opened for
  // an older content of the folder is never committed for a newer one; left out when empty
  // (files written before it existed load with it empty).
  std::string SessionHash;
  friend bool operator==(const Share&, const Share&) = default;
};

// A pool livery that failed to install.
struct Conflict {
  std::int64_t PoolID = 0;
  std::int64_t LiveryID = 0;
  std::string Aircraft;
  std::string Name;
  std::string Reason;       // shown to the user
  std::int64_t Winner = 0;  // pool holding the same name; kept as read, left out when 0
  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// A conflict record in its state-file form (also what the control page lists).
base::Json ConflictJson(const Conflict& c);

// The state key of a livery in a DCS folder: the root path normalised lexically (letter case
// kept), "|", the aircraft name, "|", the livery name, both names with only A-Z lower-cased.
std::string Key(std::string_view root_path, std::string_view aircraft, std::string_view name);

// The state is its own lock (std::lock_guard works on it): the lock guards every field below
// and the records they hold. Hold it briefly: no network transfer and no file work on a
// livery while it is held. The methods below keep the records consistent with each other;
// every one of them expects the caller to hold the lock.
class CRV_CAPABILITY("state") State {
 public:
  // Reads "state.json" in `dir`. A missing file gives an empty state; a file that is not JSON
  // of the right shape is set aside and the state starts empty: renamed to
  // "state.json.corrupt", or, when an earlier damaged file holds that name, to the first free
  // of "state.json.corrupt.1", ".2", ... (a failed rename is ignored). Any other read failure
  // is returned. Nothing is written. Called once at start-up, before other tasks run.
  static Result<std::unique_ptr<State>> Load(const std::string& dir, platform::FileSystem& fs);

  void lock() CRV_ACQUIRE() { mu_.lock(); }
  void unlock() CRV_RELEASE() { mu_.unlock(); }

  // Rewrites "state.json" atomically (".tmp", then a rename; permission 0600). On failure the
  // previous file is untouched and memory keeps the new values.
  Result<> Save() CRV_REQUIRES(this);

  // The first share for the pool whose aircraft and livery names equal the given ones with
  // only A-Z lower-cased; nullptr when none. The pointer is valid until Shares changes.
  Share* FindShare(std::int64_t pool_id, std::string_view aircraft, std::string_view name)
      CRV_REQUIRES(this);
  // Points the share that FindShare finds at `path`, or adds a new share at the end.
  void PutShare(std::int64_t pool_id, std::string_view aircraft, std::string_view name,
                std::string_view path) CRV_REQUIRES(this);
  // Removes every share that FindShare's rule matches, keeping the others in order.
  void RemoveShare(std::int64_t pool_id, std::string_view aircraft, std::string_view name)
      CRV_REQUIRES(this);

  // Stores `m` under `key`, replacing any earlier record, and drops every conflict of its pool
  // livery: the folder holds the pool's version now.
  void StoreManaged(const std::string& key, state::Managed m) CRV_REQUIRES(this);
  // Removes every managed record of a pool livery and every conflict of it; returns the
  // removed records.
  std::vector<state::Managed> ForgetLivery(std::int64_t pool_id, std::int64_t livery_id)
      CRV_REQUIRES(this);

  // Records the conflict of a pool livery, or, when it has one, gives that one `c`'s reason.
  void AddConflict(Conflict c) CRV_REQUIRES(this);
  // Drops every conflict record of a pool livery.
  void DropConflicts(std::int64_t pool_id, std::int64_t livery_id) CRV_REQUIRES(this);
  // Keeps the conflict records of the pool liveries in `live` (pool id, livery id) only.
  void KeepConflicts(const std::set<std::pair<std::int64_t, std::int64_t>>& live)
      CRV_REQUIRES(this);

  // The bytes Save writes: keys in the order below, one-space indent, map keys in byte order,
  // "<", ">" and "&" as Unicode escapes, no line end after the closing brace. Shares and
  // Conflicts are written null while they have never held a record (since Load, where a list
  // read from the file counts), and [] once emptied; a list holds records in the sense of this
  // rule once a Save or RemoveShare has seen it non-empty.
  std::string encodeLocked() const CRV_REQUIRES(this);

  const std::string& path() const { return path_; }
  // The file a damaged state was set aside as by Load (the state file itself when it could not
  // be moved); empty when Load read a sound file or none. Written only by Load, before other
  // tasks run, so it needs no lock.
  const std::string& damaged() const { return damaged_; }

  std::map<std::string, state::Managed> Managed CRV_GUARDED_BY(this);  // by Key; never absent
  std::vector<Share> Shares CRV_GUARDED_BY(this);  // in the order they were added
  std::vector<Conflict> Conflicts CRV_GUARDED_BY(this);
  std::string LastSync CRV_GUARDED_BY(this);  // RFC 3339 local time; empty before the first
  std::string LastETag CRV_GUARDED_BY(this);  // of the last full sync answer

 private:
  State(platform::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  // Fills a fresh state from the file's text.
  Result<> decode(std::string_view text) CRV_EXCLUDES(this);

  platform::FileSystem& fs_;
  const std::string path_;
  std::string damaged_;
  std::mutex mu_;
  bool shares_listed_ CRV_GUARDED_BY(this) = false;
  bool conflicts_listed_ CRV_GUARDED_BY(this) = false;
  // Each managed record as the last Save wrote it, with its text there. Between two cycles
  // nearly every record stays as it was, and comparing one costs far less than writing it.
  struct Written {
    state::Managed record;
    std::string text;
  };
  mutable std::map<std::string, Written> written_ CRV_GUARDED_BY(this);
};

}  // namespace crv::state
