#include "sync/publisher.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/path.h"
#include "dcs/names.h"
#include "manifest/manifest.h"
#include "sync/conflict_error.h"

namespace crv::sync {
namespace {

// Reads exactly `n` bytes into `buf`; a file that ends sooner is a failure.
Result<> ReadExactly(platform::ReadableFile& f, char* buf, std::size_t n, const std::string& path) {
  std::size_t got = 0;
  while (got < n) {
    auto r = f.Read(buf + got, n - got);
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail("read " + path + ": the file became shorter while it was sent");
    got += *r;
  }
  return {};
}

// A chunk failure after which sending the same chunk again cannot help: the session or blob
// is gone or closed, or the cycle is being stopped.
bool Final(const Error& e, const std::stop_token& run) {
  return api::IsStatus(e, 404) || api::IsStatus(e, 409) || api::IsStatus(e, 410) ||
         run.stop_requested();
}

// Forgets the share's upload session, which is given up or done.
void forgetSession(state::Share& s) {
  s.SessionID.clear();
  s.SessionHash.clear();
}

}  // namespace

api::SyncLivery* findLivery(api::SyncPool& pool, std::string_view aircraft, std::string_view name) {
  for (api::SyncLivery& l : pool.Liveries) {
    if (dcs::SameName(l.Aircraft, aircraft) && dcs::SameName(l.Name, name)) {
      return &l;
    }
  }
  return nullptr;
}

Publisher::Publisher(api::Client& api, state::State& st, platform::FileSystem& fs, Log& log,
                     Progress& progress, std::int64_t chunk_size)
    : api_(api), st_(st), fs_(fs), log_(log), progress_(progress), chunk_size_(chunk_size) {}

int Publisher::Run(std::stop_token run, api::SyncResponse& answer) {
  published_ = 0;
  std::vector<state::Share> shares;
  {
    std::lock_guard lock(st_);
    shares = st_.Shares;
  }
  for (std::size_t i = 0; i < shares.size(); ++i) {
    state::Share& share = shares[i];
    if (run.stop_requested()) break;
    // What is still to go up, as far as the records tell without reading the folders: this
    // share and every later one that was never published or has an upload open.
    progress_.SetLeft(true, 1 + std::count_if(shares.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                              shares.end(), [](const state::Share& s) {
                                                return s.LastHash.empty() || !s.SessionID.empty();
                                              }));
    auto pool = std::find_if(answer.Pools.begin(), answer.Pools.end(),
                             [&](const api::SyncPool& p) { return p.PoolID == share.PoolID; });
    if (pool == answer.Pools.end()) {
      setShareError(share, "you are no longer in this pool");
      continue;
    }
    // The website took the user's published livery out of the pool: sharing it ends here.
    if (const api::SyncLivery* l = findLivery(*pool, share.Aircraft, share.Name);
        l != nullptr && l->OwnedByMe && l->Status != api::kLiveryActive &&
        !share.LastHash.empty()) {
      removeShare(share);
      log_.Printf("stopped sharing {}/{}: it was {} on the website", share.Aircraft, share.Name,
                  l->Status);
      continue;
    }
    if (auto r = processShare(run, *pool, share); !r) {
      log_.Printf("share {}/{} -> pool {}: {}", share.Aircraft, share.Name, share.PoolID,
                  r.error());
      setShareError(share, r.error().text());
    } else {
      setShareError(share, "");
    }
  }
  return published_;
}

Result<> Publisher::processShare(std::stop_token run, api::SyncPool& pool, state::Share& share) {
  auto m = readFolder(share);
  if (!m) return Fail(m.error());
  const std::string hash = m->Hash();

  // What the pool holds under this name.
  api::SyncLivery* livery = findLivery(pool, share.Aircraft, share.Name);
  if (livery != nullptr && !livery->OwnedByMe) {
    return Fail(
        fmt::format("another member already shares {}/{} in this pool; rename your livery folder",
                    share.Aircraft, share.Name));
  }
  if (livery != nullptr && livery->Status == api::kLiveryActive && livery->ManifestHash == hash) {
    // Already there. An open session is forgotten, not aborted: the service drops it itself.
    const std::int64_t id = livery->ID;
    updateShare(share, [&](state::Share& s) {
      s.LastHash = hash;
      s.LiveryID = id;
      forgetSession(s);
    });
    return {};
  }
  if (share.LastHash == hash && share.SessionID.empty() && livery != nullptr &&
      livery->Status == api::kLiveryActive) {
    return {};
  }

  progress_.SetActivity("uploading " + share.Aircraft + "/" + share.Name);
  auto upload = openSession(run, pool, share, *m, hash);
  if (!upload) return Fail(upload.error());
  if (upload->session.empty()) return {};  // the pool already holds this content
  auto sent = sendBlobs(run, share, *m, *upload);
  if (!sent) return Fail(sent.error());
  auto commit = commitSession(run, share, upload->session, hash);
  if (!commit) return Fail(commit.error());
  {
    Event e;
    e.kind = EventKind::kShared;
    e.pool_id = pool.PoolID;
    e.pool = pool.PoolName;
    e.livery_id = commit->LiveryID;
    e.aircraft = share.Aircraft;
    e.name = share.Name;
    e.version = commit->VersionNo;
    progress_.Record(std::move(e));
  }
  log_.Printf("published {}/{} v{} to pool {} ({} bytes sent)", share.Aircraft, share.Name,
              commit->VersionNo, pool.PoolID, *sent);
  ++published_;
  addToPool(pool, livery, share, *commit, *m, hash);
  return {};
}

Result<manifest::Manifest> Publisher::readFolder(state::Share& share) {
  auto info = fs_.Stat(share.Path);
  if (!info || info->kind != platform::FileKind::kDirectory) {
    return Fail("local folder missing: " + share.Path);
  }
  auto m = manifest::Build(share.Path, &share.FileCache, fs_);
  if (!m) return Fail(m.error());
  if (!updateShare(share, [&](state::Share& s) { s.FileCache = share.FileCache; })) {
    return Fail("share was removed");
  }
  if (!manifest::HasDescription(*m)) return Fail("no description.lua in " + share.Path);
  return m;
}

Result<Publisher::Upload> Publisher::openSession(std::stop_token run, const api::SyncPool& pool,
                                                 const state::Share& share,
                                                 const manifest::Manifest& m,
                                                 const std::string& hash) {
  Upload up;
  std::vector<api::VersionFile> files;
  files.reserve(m.Files.size());
  for (const manifest::File& f : m.Files) {
    files.push_back(api::VersionFile{f.Path, f.Hash, f.Size});
    up.local.emplace(f.Hash, base::path::Join(share.Path, base::path::FromSlash(f.Path)));
  }

  // Resuming an open session. One opened for another content of the folder is given up:
  // committing it would publish that content instead of what the folder holds now (and a
  // blob the folder no longer has could never be sent).
  if (!share.SessionID.empty() && share.SessionHash != hash) {
    (void)api_.Abort(run, share.SessionID);
    updateShare(share, forgetSession);
  } else if (!share.SessionID.empty()) {
    auto status = api_.UploadStatus(run, share.SessionID);
    if (!status) {
      updateShare(share, forgetSession);
    } else {
      up.session = status->SessionID;
      up.to_send = std::move(status->Needed);
      up.complete.insert(status->Complete.begin(), status->Complete.end());
      up.received = std::move(status->ReceivedChunks);
    }
  }
  if (!up.session.empty()) return up;

  // A new session.
  auto opened = api_.UploadOpen(run, pool.PoolID, share.Aircraft, share.Name, files);
  if (!opened) {
    const api::Error* e = api::FindError(opened.error());
    if (e != nullptr && e->Status == 409 && e->Text().find("identical") != std::string::npos) {
      updateShare(share, [&](state::Share& s) { s.LastHash = hash; });
      return Upload{};
    }
    return Fail(opened.error());
  }
  up.session = opened->SessionID;
  up.to_send.clear();
  for (const api::NeededBlob& b : opened->Needed) up.to_send.push_back(b.Hash);
  const std::int64_t livery_id = opened->LiveryID;
  if (!updateShare(share, [&](state::Share& s) {
        s.SessionID = up.session;
        s.SessionHash = hash;
        s.LiveryID = livery_id;
      })) {
    (void)api_.Abort(run, up.session);
    return Fail("share was removed");
  }
  return up;
}

Result<std::int64_t> Publisher::sendBlobs(std::stop_token run, const state::Share& share,
                                          const manifest::Manifest& m, const Upload& up) {
  // The transfer the user watches: every blob still to send, each once.
  std::int64_t total = 0;
  {
    std::set<std::string> counted;
    for (const manifest::File& f : m.Files) {
      if (!up.complete.contains(f.Hash) && counted.insert(f.Hash).second &&
          std::find(up.to_send.begin(), up.to_send.end(), f.Hash) != up.to_send.end()) {
        total += f.Size;
      }
    }
  }
  const TransferScope transfer(progress_, true, share.Aircraft, share.Name, total);
  // A share removed meanwhile ends the upload.
  std::int64_t sent = 0;
  for (const std::string& blob : up.to_send) {
    if (up.complete.contains(blob)) continue;
    const auto file = up.local.find(blob);
    if (file == up.local.end())
      return Fail(fmt::format("server asked for unknown blob {}", shortHash(blob)));
    if (!updateShare(share)) {
      (void)api_.Abort(run, up.session);
      return Fail("share was removed; upload aborted");
    }
    const auto chunks = up.received.find(blob);
    auto n = uploadBlob(run, up.session, blob, file->second,
                        chunks == up.received.end() ? std::vector<std::int64_t>{} : chunks->second);
    if (!n) return Fail(n.error());
    sent += *n;
  }
  if (!updateShare(share)) {
    (void)api_.Abort(run, up.session);
    return Fail("share was removed; upload aborted");
  }
  return sent;
}

Result<api::Commit> Publisher::commitSession(std::stop_token run, const state::Share& share,
                                             const std::string& session, const std::string& hash) {
  auto commit = api_.Commit(run, session);
  if (!commit) {
    if (api::IsStatus(commit.error(), 409)) updateShare(share, forgetSession);
    return Fail(commit.error());
  }
  const api::Commit done = *commit;
  updateShare(share, [&](state::Share& s) {
    s.LastHash = hash;
    s.LiveryID = done.LiveryID;
    forgetSession(s);
  });
  return done;
}

void Publisher::addToPool(api::SyncPool& pool, api::SyncLivery* livery, const state::Share& share,
                          const api::Commit& commit, const manifest::Manifest& m,
                          const std::string& hash) {
  if (livery != nullptr) {
    livery->ManifestHash = hash;
    livery->VersionID = commit.VersionID;
    livery->VersionNo = commit.VersionNo;
    livery->Status = api::kLiveryActive;
    livery->OwnedByMe = true;
    return;
  }
  api::SyncLivery added;
  added.ID = commit.LiveryID;
  added.Aircraft = share.Aircraft;
  added.Name = share.Name;
  added.Status = api::kLiveryActive;
  added.OwnedByMe = true;
  added.VersionID = commit.VersionID;
  added.VersionNo = commit.VersionNo;
  added.ManifestHash = hash;
  added.TotalBytes = m.Total;
  added.FileCount = static_cast<std::int64_t>(m.Files.size());
  pool.Liveries.push_back(std::move(added));
}

Result<std::int64_t> Publisher::uploadBlob(std::stop_token run, const std::string& session,
                                           const std::string& hash, const std::string& file,
                                           const std::vector<std::int64_t>& received) {
  auto f = fs_.OpenRead(file);
  if (!f) return Fail(f.error());
  auto info = fs_.Stat(file);
  if (!info) return Fail(info.error());
  const std::int64_t size = info->size;
  const std::int64_t count = std::max<std::int64_t>(1, (size + chunk_size_ - 1) / chunk_size_);
  const std::set<std::int64_t> skip(received.begin(), received.end());
  // The file is read from its start, so a chunk that was received still has to be read past;
  // reading stops after the last chunk that is sent.
  std::int64_t last = count - 1;
  while (last >= 0 && skip.contains(last)) --last;
  // One buffer serves every chunk of the blob; a blob smaller than a chunk needs less.
  const auto room = static_cast<std::size_t>(std::min(size, chunk_size_));
  const auto buffer = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(room, 1));
  const std::string name = base::path::Base(file);

  std::int64_t in_place = 0;
  for (const std::int64_t i : skip) {
    if (i >= 0 && i < count) in_place += std::min(chunk_size_, size - i * chunk_size_);
  }
  progress_.PieceStarted(in_place);
  std::int64_t sent = 0;
  for (std::int64_t i = 0; i <= last; ++i) {
    const auto length = static_cast<std::size_t>(std::min(chunk_size_, size - i * chunk_size_));
    if (auto r = ReadExactly(**f, buffer.get(), length, file); !r) return Fail(r.error());
    if (skip.contains(i)) continue;
    const std::string_view bytes(buffer.get(), length);
    if (!progress_.Throttle(true, static_cast<std::int64_t>(length))) {
      return Fail(Error(kCancelled, "upload cancelled"));
    }
    Result<> put;
    for (int attempt = 1; attempt <= kChunkAttempts; ++attempt) {
      put = api_.PutChunk(run, session, hash, i, count, bytes);
      if (put || Final(put.error(), run)) break;
    }
    if (!put) return Fail(put.error());
    progress_.SetActivity(fmt::format("uploading {} ({}/{})", name, i + 1, count));
    progress_.Moved(static_cast<std::int64_t>(length));
    sent += static_cast<std::int64_t>(length);
  }
  if (auto r = api_.CompleteBlob(run, session, hash, count); !r) return Fail(r.error());
  progress_.PieceDone(size);
  return sent;
}

bool Publisher::updateShare(const state::Share& share,
                            const std::function<void(state::Share&)>& change) {
  std::lock_guard lock(st_);
  state::Share* stored = st_.FindShare(share.PoolID, share.Aircraft, share.Name);
  if (stored == nullptr) return false;
  if (!change) return true;
  const state::Share before = *stored;
  change(*stored);
  // A pass that changes nothing writes nothing: every save is flushed to the disk, and an
  // idle share would otherwise rewrite the state file several times each cycle.
  if (*stored == before) return true;
  // A failed save keeps the change in memory; the end of the cycle saves again.
  (void)st_.Save();
  return true;
}

void Publisher::setShareError(const state::Share& share, const std::string& text) {
  updateShare(share, [&](state::Share& s) { s.LastError = text; });
}

void Publisher::removeShare(const state::Share& share) {
  std::lock_guard lock(st_);
  st_.RemoveShare(share.PoolID, share.Aircraft, share.Name);
  (void)st_.Save();
}

}  // namespace crv::sync
