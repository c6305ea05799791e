#pragma once

// The records the agent exchanges with the service. Reading follows the lenient rules of every
// answer: member names in any letter case, unknown members ignored, a missing or null member
// leaves the field at its zero value (nullable fields stay absent), a value of the wrong JSON
// type fails. Numbers are 64-bit signed integers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace crv::api {

// Answer of link start.
struct LinkStart {
  std::string Code;            // code
  std::string LinkURL;         // link_url
  std::int64_t ExpiresIn = 0;  // expires_in, seconds
};

// Answer of link poll.
struct LinkResult {
  std::string Status;         // status: "linked" once accepted
  std::int64_t DeviceID = 0;  // device_id
  std::string UserName;       // user_name
};

// Answer of hello.
struct Hello {
  bool OK = false;            // ok
  std::string UserName;       // user_name
  std::int64_t DeviceID = 0;  // device_id
  std::string LatestAgent;    // latest_agent
};

// The one status of a pool livery that is live; every other one means it left the pool.
inline constexpr char kLiveryActive[] = "active";

struct SyncLivery {
  std::int64_t ID = 0;                               // id
  std::string Aircraft;                              // aircraft_folder
  std::string Name;                                  // livery_name
  std::string Status;                                // status: kLiveryActive or another
  bool OwnedByMe = false;                            // owned_by_me
  std::int64_t VersionID = 0;                        // version_id: 0 when there is none
  std::int64_t VersionNo = 0;                        // version_no
  std::string ManifestHash;                          // manifest_hash
  std::int64_t TotalBytes = 0;                       // total_bytes
  std::int64_t FileCount = 0;                        // file_count
  std::string MyState;                               // my_state
  std::optional<std::int64_t> MyInstalledVersionID;  // my_installed_version_id
};

// Something this device must not install.
struct SyncExclusion {
  std::optional<std::string> Aircraft;   // aircraft_folder: a whole aircraft folder
  std::optional<std::int64_t> LiveryID;  // livery_id: one livery
};

struct SyncPool {
  std::int64_t PoolID = 0;                // pool_id
  std::string PoolName;                   // pool_name
  std::int64_t MemberID = 0;              // member_id
  std::string Role;                       // role
  std::vector<SyncLivery> Liveries;       // liveries
  std::vector<SyncExclusion> Exclusions;  // exclusions
};

// Answer of sync.
struct SyncResponse {
  std::vector<SyncPool> Pools;  // pools
  std::string LatestAgent;      // latest_agent
  std::string ETag;             // the answer's "ETag" header, not a member
  bool NotModified = false;     // the service answered 304, not a member
};

// One file of a livery version.
struct VersionFile {
  std::string Path;       // path, relative with "/"
  std::string Hash;       // hash, 64 lower-case hex digits
  std::int64_t Size = 0;  // size
};

// One livery in a state report.
struct StateItem {
  std::int64_t LiveryID = 0;                       // livery_id
  std::optional<std::int64_t> InstalledVersionID;  // installed_version_id, null unless installed
  std::string State;  // state: "installed", "pending", "conflict" or "excluded"
};

struct NeededBlob {
  std::string Hash;       // hash
  std::int64_t Size = 0;  // size
};

// Answer of opening an upload session.
struct UploadOpen {
  std::string SessionID;           // session_id
  std::int64_t LiveryID = 0;       // livery_id
  std::vector<NeededBlob> Needed;  // needed
  std::int64_t ChunkSize = 0;      // chunk_size
};

// Answer of the upload session status call.
struct UploadStatus {
  std::string SessionID;              // session_id: empty means open a new session
  std::string State;                  // state
  std::vector<std::string> Needed;    // needed
  std::vector<std::string> Complete;  // complete
  std::map<std::string, std::vector<std::int64_t>> ReceivedChunks;  // received_chunks
  std::int64_t ChunkSize = 0;                                       // chunk_size
};

// Answer of committing an upload session.
struct Commit {
  std::int64_t LiveryID = 0;   // livery_id
  std::int64_t VersionID = 0;  // version_id
  std::int64_t VersionNo = 0;  // version_no
};

// Readers of the answer records: `j` is the decoded answer (an object, or null which leaves
// the record as it is). `where` names the value in failure texts.
Result<> FromJson(const base::Json& j, LinkStart& out, const std::string& where = "answer");
Result<> FromJson(const base::Json& j, LinkResult& out, const std::string& where = "answer");
Result<> FromJson(const base::Json& j, Hello& out, const std::string& where = "answer");
Result<> FromJson(const base::Json& j, SyncResponse& out, const std::string& where = "answer");
Result<> FromJson(const base::Json& j, SyncPool& out, const std::string& where = "answer");
Result<> FromJson(const base::Json& j, SyncLivery& out, const std::string& where = "answer");
Result<> FromJson(const base::Json& j, SyncExclusion& out, const std::string& where = "answer");
Result<> FromJson(const base::Json& j, VersionFile& out, const std::string& where = "answer");
Result<> FromJson(const base::Json& j, NeededBlob& out, const std::string& where = "answer");
Result<> FromJson(const base::Json& j, UploadOpen& out, const std::string& where = "answer");
Result<> FromJson(const base::Json& j, UploadStatus& out, const std::string& where = "answer");
Result<> FromJson(const base::Json& j, Commit& out, const std::string& where = "answer");

// The object {"files": [...]} that lists a version's files; a missing or null list is empty.
struct VersionFileList {
  std::vector<VersionFile> Files;  // files
};
Result<> FromJson(const base::Json& j, VersionFileList& out, const std::string& where = "answer");

// Writers of the records the agent sends.
base::Json ToJson(const VersionFile& f);
base::Json ToJson(const StateItem& item);

}  // namespace crv::api
