// Upload sessions: the file list an agent wants to publish, the blobs the service still
// needed when the session opened, and the chunks received so far. Each session has a folder
// holding its description (session.json, written once) and its chunks as files named
// <hash>.<index>.<total>.chunk, so that sessions and received chunks survive a restart of the
// service. Chunks are streamed to disk as they arrive and joined into the blob store when the
// agent marks a blob complete.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api_error.h"
#include "blobs.h"
#include "json_fields.h"
#include "manifest_hash.h"

namespace crv::devservice {

struct UploadSession {
  std::string id;
  std::int64_t account_id = 0;
  std::int64_t device_id = 0;
  std::int64_t pool_id = 0;
  std::string aircraft;
  std::string name;
  std::int64_t livery_id = 0;  // the existing livery, or the id reserved for a new one
  std::vector<VersionFile> files;
  std::vector<std::string> wanted;  // blobs missing when the session opened, in file order
  std::string created_at;
};

struct UploadStatusView {
  UploadSession session;
  std::string state;
  std::vector<std::string> needed;
  std::vector<std::string> complete;
  std::map<std::string, std::vector<std::int64_t>> received_chunks;
};

// Where an arriving chunk goes and how long it may be.
struct ChunkTarget {
  std::filesystem::path temp_file;
  std::uint64_t limit = 0;
};

class UploadStore {
 public:
  UploadStore(std::filesystem::path root, BlobStore& blobs);

  // Loads the sessions left on disk; folders that cannot be read are removed.
  std::expected<void, std::string> Init();

  // Stores a new open session; fills in its id and creation time.
  std::expected<UploadSession, ApiError> Open(UploadSession session);

  // The open session of this account: 404 when unknown (or another account's), 410 when it
  // was committed or aborted.
  std::expected<UploadSession, ApiError> Get(std::string_view id, std::int64_t account_id) const;
  std::expected<UploadStatusView, ApiError> Status(std::string_view id,
                                                   std::int64_t account_id) const;

  // Checks that chunk `index` of `total` for blob `hash` may be received now.
  std::expected<ChunkTarget, ApiError> BeginChunk(std::string_view id, std::int64_t account_id,
                                                  std::string_view hash, std::int64_t index,
                                                  std::int64_t total);
  // Files a chunk that arrived whole at `temp_file`; on failure the temp file is removed.
  std::expected<void, ApiError> FinishChunk(std::string_view id, std::string_view hash,
                                            std::int64_t index, std::int64_t total,
                                            const std::filesystem::path& temp_file);

  // Joins the chunks of a blob and verifies them against the hash and size in the file list.
  // A blob whose chunks do not add up to it loses its chunks (422) so they are sent again.
  std::expected<void, ApiError> CompleteBlob(std::string_view id, std::int64_t account_id,
                                             std::string_view hash, std::int64_t chunk_count);

  // Committing in two steps so the version is created outside this store's lock: BeginCommit
  // checks that every blob is present and holds the session against other changes; EndCommit
  // closes it (committed) or releases it again.
  std::expected<UploadSession, ApiError> BeginCommit(std::string_view id,
                                                     std::int64_t account_id);
  void EndCommit(std::string_view id, bool committed);

  std::expected<void, ApiError> Abort(std::string_view id, std::int64_t account_id);

  Json List() const;

 private:
  enum class State { kOpen, kCommitting, kCommitted, kAborted };
  struct BlobChunks {
    std::int64_t total = 0;
    std::set<std::int64_t> received;
    bool completing = false;
  };
  struct Entry {
    UploadSession session;
    State state = State::kOpen;
    std::map<std::string, BlobChunks, std::less<>> chunks;
  };

  std::filesystem::path FolderOf(std::string_view id) const;
  std::filesystem::path ChunkPath(std::string_view id, std::string_view hash, std::int64_t index,
                                  std::int64_t total) const;
  // Looks up an open session of the account. Caller holds `mu_`.
  std::expected<Entry*, ApiError> OpenEntryLocked(std::string_view id, std::int64_t account_id);
  const VersionFile* FileLocked(const Entry& entry, std::string_view hash) const;
  void RemoveChunkFiles(std::string_view id, std::string_view hash, const BlobChunks& chunks);
  static std::string_view StateName(State state);

  std::filesystem::path root_;
  BlobStore& blobs_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> sessions_;
};

}  // namespace crv::devservice
