/*
 * Keeps resumable uploads of file blobs, split into chunks, for an account's session, and tracks
 * each session from open to committed or aborted. State lives twice: a map guarded by mu_ answers
 * requests, while a folder per session holds session.json and the chunk files from which Init
 * rebuilds that map. A chunk passes through BeginChunk, which names a temporary file, and
 * FinishChunk, which renames and records it; CompleteBlob then joins the chunks into the blob
 * store. BeginCommit claims the session, and EndCommit must follow to close or reopen it. Joining,
 * blob lookups and most other disk work happen outside the lock, so later steps look the session
 * up again.
 */
#include "uploads.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <system_error>
#include <tuple>

#include "encoding.h"
#include "sha256.h"

namespace crv::devservice {

namespace fs = std::filesystem;

namespace {

// The keys written here are the ones SessionFromJson reads back, so both must change together. Two
// differ from the field names: aircraft is stored as "aircraft_folder" and name as "livery_name".
Json SessionToJson(const UploadSession& s) {
  Json files = Json::array();
  for (const auto& f : s.files) files.push_back({{"path", f.path}, {"hash", f.hash}, {"size", f.size}});
  return {{"id", s.id},
          {"account_id", s.account_id},
          {"device_id", s.device_id},
          {"pool_id", s.pool_id},
          {"aircraft_folder", s.aircraft},
          {"livery_name", s.name},
          {"livery_id", s.livery_id},
          {"files", std::move(files)},
          {"wanted", s.wanted},
          {"created_at", s.created_at}};
}

// Absent keys fall back to an empty string, zero or an empty list, so a session.json lacking a
// newer field still loads. Only a non-object or an empty id makes the whole session unreadable.
std::optional<UploadSession> SessionFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  UploadSession s;
  s.id = j.value("id", "");
  s.account_id = j.value("account_id", std::int64_t{0});
  s.device_id = j.value("device_id", std::int64_t{0});
  s.pool_id = j.value("pool_id", std::int64_t{0});
  s.aircraft = j.value("aircraft_folder", "");
  s.name = j.value("livery_name", "");
  s.livery_id = j.value("livery_id", std::int64_t{0});
  s.created_at = j.value("created_at", "");
  if (auto files = j.find("files"); files != j.end() && files->is_array()) {
    for (const auto& f : *files) {
      s.files.push_back({f.value("path", ""), f.value("hash", ""), f.value("size", std::int64_t{0})});
    }
  }
  if (auto wanted = j.find("wanted"); wanted != j.end() && wanted->is_array()) {
    for (const auto& w : *wanted) {
      // Entries of "wanted" that are not strings are skipped instead of failing the load.
      if (w.is_string()) s.wanted.push_back(w.get<std::string>());
    }
  }
  // The id ties the record to its folder and is its key in the map, so a session without one
  // cannot be used.
  if (s.id.empty()) return std::nullopt;
  return s;
}

// "<hash>.<index>.<total>.chunk" -> (hash, index, total)
std::optional<std::tuple<std::string, std::int64_t, std::int64_t>> ParseChunkName(
    const std::string& name) {
  // This check also guarantees that the name has the six characters of ".chunk" that are cut off
  // below.
  if (!name.ends_with(".chunk")) return std::nullopt;
  std::string_view rest(name);
  rest.remove_suffix(6);
  auto dot1 = rest.find('.');
  // The first and last dots bound the index. With "<hash>.2.5" they differ and give index 2 of
  // total 5; with "<hash>.2" they are the same dot, and the name is rejected.
  auto dot2 = rest.rfind('.');
  if (dot1 == std::string_view::npos || dot1 == dot2) return std::nullopt;
  std::string hash(rest.substr(0, dot1));
  auto index = ParseInt64(rest.substr(dot1 + 1, dot2 - dot1 - 1));
  auto total = ParseInt64(rest.substr(dot2 + 1));
  if (!IsSha256Hex(hash) || !index || !total) return std::nullopt;
  return std::make_tuple(hash, *index, *total);
}

// For cleanup where failure must not change the result: the error code is dropped, and a file that
// is already gone is no problem.
void RemoveQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

UploadStore::UploadStore(fs::path root, BlobStore& blobs) : root_(std::move(root)), blobs_(blobs) {}

// These words reach clients through Status, List and the 410 messages of Get and Status, so
// changing one changes the output of all of them.
std::string_view UploadStore::StateName(State state) {
  switch (state) {
    case State::kOpen: return "open";
    case State::kCommitting: return "committing";
    case State::kCommitted: return "committed";
    case State::kAborted: return "aborted";
  }
  // Reached only by a value outside the four enumerators, since each case returns.
  return "?";
}

fs::path UploadStore::FolderOf(std::string_view id) const { return root_ / std::string(id); }

// The file name carries all that is known about a chunk, because Init recovers indexes and totals
// from names alone. It must stay in step with ParseChunkName.
fs::path UploadStore::ChunkPath(std::string_view id, std::string_view hash, std::int64_t index,
                                std::int64_t total) const {
  return FolderOf(id) / (std::string(hash) + "." + std::to_string(index) + "." +
                         std::to_string(total) + ".chunk");
}

// Rebuilds the session map from disk into a local map and swaps it in under the lock at the end,
// so a failed listing leaves sessions_ as it was.
std::expected<void, std::string> UploadStore::Init() {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) return std::unexpected("cannot create " + root_.string() + ": " + ec.message());
  std::map<std::string, Entry, std::less<>> loaded;
  for (auto it = fs::directory_iterator(root_, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path folder = it->path();
    std::ifstream in(folder / "session.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Parsing runs with exceptions off: a missing, empty or broken session.json gives a discarded
    // value, which is not an object, and so SessionFromJson returns nothing.
    auto session = SessionFromJson(Json::parse(text, nullptr, false));
    // Anything in the root that does not hold a session whose id equals its folder name is
    // deleted, including a folder left by an Open that stopped before its rename. Nothing else
    // should be kept under this root.
    if (!session || session->id != folder.filename().string()) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      continue;
    }
    Entry entry;
    entry.session = std::move(*session);
    // Has its own error code so that trouble inside one folder ends only that folder's scan, while
    // ec still reports on the root listing.
    std::error_code list_ec;
    for (auto f = fs::directory_iterator(folder, list_ec);
         !list_ec && f != fs::directory_iterator(); f.increment(list_ec)) {
      std::string name = f->path().filename().string();
      if (name.ends_with(".part")) {
        RemoveQuietly(f->path());  // a chunk that was cut off while arriving
        continue;
      }
      auto chunk = ParseChunkName(name);
      // session.json itself lands here too and is passed over.
      if (!chunk) continue;
      auto& [hash, index, total] = *chunk;
      BlobChunks& c = entry.chunks[hash];
      c.total = total;
      c.received.insert(index);
    }
    // The key is copied out first because the entry that owns the id is moved in the same call.
    std::string id = entry.session.id;
    loaded.emplace(std::move(id), std::move(entry));
  }
  // A listing error ends the loop just as reaching the end does; only this check tells the two
  // apart.
  if (ec) return std::unexpected("cannot list " + root_.string() + ": " + ec.message());
  std::lock_guard lock(mu_);
  sessions_ = std::move(loaded);
  return {};
}

// Fills in id and created_at itself, overwriting whatever the caller set, and returns the finished
// session. The session is put on disk before it enters the map, so an id that can be looked up has
// its folder and description.
std::expected<UploadSession, ApiError> UploadStore::Open(UploadSession session) {
  session.id = RandomHex(16);
  session.created_at = FormatTime(std::chrono::system_clock::now());
  const fs::path folder = FolderOf(session.id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ApiError{500, "cannot create upload folder: " + ec.message()});
  {
    // Written once; a session's description never changes afterwards.
    std::ofstream out(folder / "session.json.tmp", std::ios::binary | std::ios::trunc);
    out << DumpJson(SessionToJson(session), 1);
    if (!out) return std::unexpected(ApiError{500, "cannot write upload session"});
  }
  // The description is written under another name and renamed once the stream is closed, so Init
  // does not meet a half-written session.json.
  fs::rename(folder / "session.json.tmp", folder / "session.json", ec);
  if (ec) return std::unexpected(ApiError{500, "cannot write upload session: " + ec.message()});
  std::lock_guard lock(mu_);
  Entry entry;
  entry.session = session;
  sessions_.emplace(session.id, std::move(entry));
  return session;
}

// The caller must hold mu_ and may use the returned pointer only while it still does. A session of
// another account gives the same 404 as an unknown id, so the reply does not reveal that it
// exists. Only an open session is handed out; the other states become 409 or 410.
std::expected<UploadStore::Entry*, ApiError> UploadStore::OpenEntryLocked(
    std::string_view id, std::int64_t account_id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.session.account_id != account_id) {
    return std::unexpected(ApiError{404, "upload session not found"});
  }
  switch (it->second.state) {
    case State::kOpen: return &it->second;
    case State::kCommitting:
      return std::unexpected(ApiError{409, "upload session is being committed"});
    case State::kCommitted:
      return std::unexpected(ApiError{410, "upload session was committed"});
    case State::kAborted: return std::unexpected(ApiError{410, "upload session was aborted"});
  }
  return std::unexpected(ApiError{500, "bad session state"});
}

// Needs mu_ held, as the result points into the entry. If several files share a hash, the first
// one stands for them all.
const VersionFile* UploadStore::FileLocked(const Entry& entry, std::string_view hash) const {
  for (const auto& f : entry.session.files) {
    if (f.hash == hash) return &f;
  }
  return nullptr;
}

// Returns a copy, so the caller can use it without the lock. Unlike OpenEntryLocked, it still
// answers while a commit is running.
std::expected<UploadSession, ApiError> UploadStore::Get(std::string_view id,
                                                        std::int64_t account_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.session.account_id != account_id) {
    return std::unexpected(ApiError{404, "upload session not found"});
  }
  if (it->second.state == State::kCommitted || it->second.state == State::kAborted) {
    return std::unexpected(
        ApiError{410, "upload session was " + std::string(StateName(it->second.state))});
  }
  return it->second.session;
}

// Copies the session and chunk lists under the lock, then sorts the wanted hashes by blob
// presence. With wanted A and B and only A stored, complete is [A] and needed is [B]. A needed
// blob may already have some of its chunks listed.
std::expected<UploadStatusView, ApiError> UploadStore::Status(std::string_view id,
                                                              std::int64_t account_id) const {
  UploadStatusView view;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.session.account_id != account_id) {
      return std::unexpected(ApiError{404, "upload session not found"});
    }
    if (it->second.state == State::kCommitted || it->second.state == State::kAborted) {
      return std::unexpected(
          ApiError{410, "upload session was " + std::string(StateName(it->second.state))});
    }
    view.session = it->second.session;
    view.state = StateName(it->second.state);
    for (const auto& [hash, chunks] : it->second.chunks) {
      if (chunks.received.empty()) continue;
      view.received_chunks[hash].assign(chunks.received.begin(), chunks.received.end());
    }
  }
  // Blob presence is a look at the disk, done without the lock.
  for (const auto& hash : view.session.wanted) {
    if (blobs_.Has(hash)) {
      view.complete.push_back(hash);
      // Chunks left over for a stored blob would only suggest there is more to send, so they are
      // dropped from the view.
      view.received_chunks.erase(hash);
    } else {
      view.needed.push_back(hash);
    }
  }
  return view;
}

// Checks that a chunk may be sent and names the file to receive it, but records nothing. The chunk
// counts only once FinishChunk has been called with the same id, hash, index and total.
std::expected<ChunkTarget, ApiError> UploadStore::BeginChunk(std::string_view id,
                                                             std::int64_t account_id,
                                                             std::string_view hash,
                                                             std::int64_t index,
                                                             std::int64_t total) {
  std::int64_t size = 0;
  {
    std::lock_guard lock(mu_);
    auto entry = OpenEntryLocked(id, account_id);
    if (!entry) return std::unexpected(entry.error());
    const VersionFile* file = FileLocked(**entry, hash);
    if (file == nullptr) {
      return std::unexpected(ApiError{404, "blob is not part of this upload session"});
    }
    size = file->size;
    // Indexes start at zero: with a total of 4, indexes 0 to 3 pass and 4 is refused as outside
    // 0..3.
    if (total < 1 || index < 0 || index >= total) {
      return std::unexpected(ApiError{400, "chunk index " + std::to_string(index) +
                                               " is outside 0.." + std::to_string(total - 1)});
    }
    if (auto c = (*entry)->chunks.find(hash); c != (*entry)->chunks.end()) {
      // While CompleteBlob is joining the files of this blob, a new chunk could replace one of
      // them.
      if (c->second.completing) {
        return std::unexpected(ApiError{409, "blob is being completed"});
      }
      // The first recorded chunk fixes the total for the blob. Until one is recorded, any total is
      // accepted.
      if (!c->second.received.empty() && c->second.total != total) {
        return std::unexpected(ApiError{
            409, "X-Chunk-Total " + std::to_string(total) + " differs from " +
                     std::to_string(c->second.total) + " given with earlier chunks of this blob"});
      }
    }
  }
  if (blobs_.Has(hash)) return std::unexpected(ApiError{409, "blob is already complete"});
  ChunkTarget target;
  // The random part keeps two simultaneous sends of the same chunk in separate files, and the
  // ".part" ending lets Init discard what an interrupted transfer leaves behind.
  target.temp_file = FolderOf(id) / (std::string(hash) + "." + std::to_string(index) + "." +
                                     RandomHex(4) + ".part");
  // The limit is the size of the whole blob, not a share of it, since chunk sizes are not declared
  // and a single chunk may hold everything.
  target.limit = static_cast<std::uint64_t>(size);
  return target;
}

// Runs after the transfer, during which no lock was held, so the session may have closed or
// another total may have been recorded since BeginChunk. Hence the state and total are checked
// again before the index is recorded.
std::expected<void, ApiError> UploadStore::FinishChunk(std::string_view id, std::string_view hash,
                                                       std::int64_t index, std::int64_t total,
                                                       const fs::path& temp_file) {
  const fs::path final_path = ChunkPath(id, hash, index, total);
  std::error_code ec;
  fs::rename(temp_file, final_path, ec);  // a resent chunk replaces the earlier copy
  std::optional<ApiError> refused;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    // Tested before the rename error on purpose: closing a session deletes its folder, which makes
    // the rename fail, and the caller should then hear 410 rather than 500.
    if (it == sessions_.end() || it->second.state == State::kCommitted ||
        it->second.state == State::kAborted) {
      refused = ApiError{410, "upload session was closed while the chunk arrived"};
    } else if (ec) {
      refused = ApiError{500, "cannot store chunk: " + ec.message()};
    } else {
      BlobChunks& chunks = it->second.chunks[std::string(hash)];
      if (!chunks.received.empty() && chunks.total != total) {
        refused = ApiError{409, "X-Chunk-Total differs from earlier chunks of this blob"};
      } else {
        chunks.total = total;
        chunks.received.insert(index);
      }
    }
  }
  if (!refused) return {};
  RemoveQuietly(temp_file);
  // A 500 means the rename failed, so a file at the final path would be an earlier copy that is
  // already recorded and must stay. In the other cases the file there is not wanted: the session
  // is closed, or the name carries a total that differs from the recorded one.
  if (refused->status != 500) RemoveQuietly(final_path);
  return std::unexpected(*refused);
}

// Rebuilds the file names from the record, so it must be given the record as it was before being
// dropped from the map.
void UploadStore::RemoveChunkFiles(std::string_view id, std::string_view hash,
                                   const BlobChunks& chunks) {
  for (std::int64_t index : chunks.received) RemoveQuietly(ChunkPath(id, hash, index, chunks.total));
}

// Works in stages: check the session, stop early if the blob is stored, claim the chunks under the
// lock, join them without it, then drop or release them. Calling it again for a stored blob
// succeeds as long as the session is open.
std::expected<void, ApiError> UploadStore::CompleteBlob(std::string_view id,
                                                        std::int64_t account_id,
                                                        std::string_view hash,
                                                        std::int64_t chunk_count) {
  if (chunk_count < 1) return std::unexpected(ApiError{422, "chunk_count: must be at least 1"});
  std::int64_t size = 0;
  {
    std::lock_guard lock(mu_);
    auto entry = OpenEntryLocked(id, account_id);
    if (!entry) return std::unexpected(entry.error());
    const VersionFile* file = FileLocked(**entry, hash);
    if (file == nullptr) {
      return std::unexpected(ApiError{404, "blob is not part of this upload session"});
    }
    size = file->size;
  }

  // Moves the chunk record out of the map under the lock, so the files can be deleted after it is
  // released. A second caller finds nothing and gets an empty record, which deletes nothing.
  auto take_chunks = [&]() -> BlobChunks {
    std::lock_guard lock(mu_);
    BlobChunks taken;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return taken;
    if (auto c = it->second.chunks.find(hash); c != it->second.chunks.end()) {
      taken = std::move(c->second);
      it->second.chunks.erase(c);
    }
    return taken;
  };

  if (blobs_.Has(hash)) {
    // Already stored (by this session or another): completing again is harmless.
    RemoveChunkFiles(id, hash, take_chunks());
    return {};
  }

  std::vector<fs::path> parts;
  {
    std::lock_guard lock(mu_);
    // Looked up afresh, because the session could have been aborted or claimed for a commit since
    // the first check.
    auto entry = OpenEntryLocked(id, account_id);
    if (!entry) return std::unexpected(entry.error());
    auto c = (*entry)->chunks.find(hash);
    if (c == (*entry)->chunks.end() || c->second.received.empty()) {
      return std::unexpected(ApiError{409, "no chunks received for this blob"});
    }
    BlobChunks& chunks = c->second;
    if (chunks.completing) return std::unexpected(ApiError{409, "blob is being completed"});
    if (chunk_count != chunks.total) {
      return std::unexpected(ApiError{409, "chunk_count " + std::to_string(chunk_count) +
                                               " differs from X-Chunk-Total " +
                                               std::to_string(chunks.total)});
    }
    // Lists the gaps for the client: with a total of 5 and chunks 0, 1 and 3 received, it reads
    // "2, 4". Numbers stop being added once the text reaches 200 characters, which keeps the
    // message short for large totals.
    std::string missing;
    for (std::int64_t i = 0; i < chunks.total; ++i) {
      if (chunks.received.contains(i)) {
        parts.push_back(ChunkPath(id, hash, i, chunks.total));
      } else if (missing.size() < 200) {
        missing += (missing.empty() ? "" : ", ") + std::to_string(i);
      }
    }
    if (!missing.empty()) {
      return std::unexpected(ApiError{409, "chunks missing for this blob: " + missing});
    }
    // Set under the same lock that tested it, so only one caller gets to join, and BeginChunk
    // refuses new chunks for this blob meanwhile.
    chunks.completing = true;
  }

  auto assembled = blobs_.Assemble(parts, hash, size);

  // A failure other than a mismatch says nothing against the chunks, so they are kept and the flag
  // is cleared; the client can complete again without resending. A mismatch falls through and
  // discards them.
  if (!assembled && !assembled.error().mismatch) {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      if (auto c = it->second.chunks.find(hash); c != it->second.chunks.end()) {
        c->second.completing = false;
      }
    }
    return std::unexpected(ApiError{500, "cannot join chunks: " + assembled.error().message});
  }
  // Joined or refused: either way these chunks are done with.
  RemoveChunkFiles(id, hash, take_chunks());
  if (!assembled) {
    return std::unexpected(ApiError{
        422, "uploaded chunks do not match blob " + std::string(hash.substr(0, 12)) + ": " +
                 assembled.error().message + "; send the blob again"});
  }
  return {};
}

// Moves the session from open to committing and returns a copy of it once all its blobs are
// stored. After success the caller must call EndCommit, as the session otherwise stays in
// committing, where chunks, Abort and another commit are refused.
std::expected<UploadSession, ApiError> UploadStore::BeginCommit(std::string_view id,
                                                                std::int64_t account_id) {
  UploadSession session;
  {
    std::lock_guard lock(mu_);
    auto entry = OpenEntryLocked(id, account_id);
    if (!entry) {
      // A committed session cannot be committed again; the caller learns it as a conflict.
      if (entry.error().status == 410) entry.error().status = 409;
      return std::unexpected(entry.error());
    }
    (*entry)->state = State::kCommitting;
    session = (*entry)->session;
  }
  // All files are checked, not just the wanted ones, since a blob that was present at opening must
  // still be there now.
  std::vector<std::string> missing;
  std::set<std::string> seen;
  for (const auto& f : session.files) {
    // Files with the same content share a hash; seen makes such a blob count once.
    if (seen.insert(f.hash).second && !blobs_.Has(f.hash)) missing.push_back(f.hash);
  }
  if (!missing.empty()) {
    // Puts the session back to open, so the client can send the missing blobs and commit again.
    EndCommit(id, false);
    std::string list;
    // Names at most five blobs by the first 12 characters of their hash, while the count covers
    // all: seven missing give "7 blob(s)" and five prefixes.
    for (std::size_t i = 0; i < missing.size() && i < 5; ++i) {
      list += (i ? ", " : "") + missing[i].substr(0, 12);
    }
    return std::unexpected(ApiError{409, std::to_string(missing.size()) +
                                             " blob(s) not uploaded yet: " + list});
  }
  return session;
}

// Does nothing unless the session is in committing, so a stray or repeated call cannot change a
// finished one. With committed false it only reopens the session and keeps its chunks.
void UploadStore::EndCommit(std::string_view id, bool committed) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.state != State::kCommitting) return;
    if (!committed) {
      it->second.state = State::kOpen;
      return;
    }
    // The entry stays in the map so that later calls get a clear "was committed" answer. Its
    // folder is deleted below, so after a restart the id is simply unknown.
    it->second.state = State::kCommitted;
    it->second.chunks.clear();
  }
  std::error_code ec;
  fs::remove_all(FolderOf(id), ec);
}

// Aborting twice succeeds, so a client may repeat the call when a reply was lost. A running or
// finished commit wins and gives 409.
std::expected<void, ApiError> UploadStore::Abort(std::string_view id, std::int64_t account_id) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.session.account_id != account_id) {
      return std::unexpected(ApiError{404, "upload session not found"});
    }
    switch (it->second.state) {
      case State::kAborted: return {};
      case State::kCommitted:
        return std::unexpected(ApiError{409, "upload session was already committed"});
      case State::kCommitting:
        return std::unexpected(ApiError{409, "upload session is being committed"});
      case State::kOpen: break;
    }
    // The state changes before the folder is deleted, so a chunk that finishes afterwards is
    // refused by FinishChunk, which also removes its file.
    it->second.state = State::kAborted;
    it->second.chunks.clear();
  }
  std::error_code ec;
  fs::remove_all(FolderOf(id), ec);
  return {};
}

// Covers the sessions of all accounts in every state, including closed ones still in the map. It
// reads only memory, so chunks shows what is recorded, not whether a blob is already in the store.
Json UploadStore::List() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& [id, e] : sessions_) {
    Json chunks = Json::object();
    for (const auto& [hash, c] : e.chunks) {
      chunks[hash] = {{"total", c.total}, {"received", c.received}};
    }
    out.push_back({{"session_id", id},
                   {"state", StateName(e.state)},
                   {"account_id", e.session.account_id},
                   {"device_id", e.session.device_id},
                   {"pool_id", e.session.pool_id},
                   {"aircraft_folder", e.session.aircraft},
                   {"livery_name", e.session.name},
                   {"livery_id", e.session.livery_id},
                   {"file_count", e.session.files.size()},
                   {"wanted", e.session.wanted},
                   {"chunks", std::move(chunks)},
                   {"created_at", e.session.created_at}});
  }
  return out;
}

}  // namespace crv::devservice
