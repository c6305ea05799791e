#include "sync/installer.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/timefmt.h"
#include "dcs/marker.h"
#include "dcs/names.h"
#include "manifest/manifest.h"
#include "sync/conflict_error.h"
#include "sync/download_pool.h"
#include "sync/guards.h"
#include "sync/managed.h"

namespace crv::sync {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeepStaging = 14 * 24h;

// A guard's refusal while placing files is the user's to resolve; other failures are ordinary.
Error placeFailure(const Error& e) { return IsUnsafePath(e) ? conflictError(e) : e; }

manifest::File CacheRecord(const api::VersionFile& f, const platform::FileInfo& info) {
  return manifest::File{f.Path, f.Hash, f.Size, info.mtime_ns};
}

// The file list as checked before anything is written: each entry's place in the folder.
struct Checked {
  std::vector<std::string> targets;  // in list order
  std::set<std::string> wanted;      // every path, lower-cased
};

Result<Checked> CheckList(platform::FileSystem& fs, const std::vector<api::VersionFile>& files,
                          const std::string& folder, bool marked) {
  Checked out;
  for (const api::VersionFile& f : files) {
    auto joined = safeJoinOpt(fs, folder, f.Path);
    if (!joined) {
      Error e = joined.error().Wrap(f.Path);
      // A folder the agent already manages cannot be brought to this version until the user
      // or the pool sorts it out; elsewhere the refusal is retried quietly.
      return Fail(marked && IsUnsafePath(e) ? conflictError(e) : e);
    }
    if (!isHex64(f.Hash)) return Fail(f.Path + ": server sent an invalid hash");
    if (f.Size < 0) return Fail(f.Path + ": server sent a negative size");
    // Two paths that differ only in letter case name one file on Windows: each install would
    // replace one with the other and the folder would never be up to date.
    if (!out.wanted.insert(dcs::NameKey(f.Path)).second) {
      return Fail(conflictError(Error(fmt::format(
          "{}: server sent this path twice (letter case aside); refusing to touch the folder",
          f.Path))));
    }
    out.targets.push_back(std::move(*joined));
  }
  return out;
}

// Walks a livery folder for what an install moves away: every link (not followed) and every
// file the version does not list, leaving out the agent's own entries. Folders stay; entries
// that cannot be read are passed over.
void ForEachExtra(platform::FileSystem& fs, const std::string& folder,
                  const std::set<std::string>& wanted,
                  const std::function<void(const platform::WalkEntry&, const std::string& rel)>& extra) {
  auto visit = [&](const platform::WalkEntry& e) -> Result<platform::WalkAction> {
    if (e.depth == 0) return platform::WalkAction::kContinue;
    const std::string rel = base::path::ToSlash(e.rel);
    if (e.info.kind == platform::FileKind::kLink) {
      extra(e, rel);
      return platform::WalkAction::kSkipDir;
    }
    const bool own = e.name.starts_with(dcs::kAgentPrefix);
    if (e.info.kind == platform::FileKind::kDirectory) {
      return own ? platform::WalkAction::kSkipDir : platform::WalkAction::kContinue;
    }
    if (!own && !wanted.contains(dcs::NameKey(rel))) extra(e, rel);
    return platform::WalkAction::kContinue;
  };
  auto unreadable = [](const std::string&, const Error&) -> Result<> { return {}; };
  static_cast<void>(platform::Walk(fs, folder, visit, unreadable));
}

}  // namespace

Installer::Installer(const api::Client& api, state::State& st, platform::FileSystem& fs, Log& log,
                     Progress& progress, Trash& trash, const HeldFiles& held,
                     std::string agent_dir, std::string agent_version)
    : api_(api), st_(st), fs_(fs), log_(log), progress_(progress), trash_(trash), held_(held),
      agent_dir_(std::move(agent_dir)), version_(std::move(agent_version)) {}

std::string Installer::stagingDir(const api::SyncLivery& livery) const {
  return base::path::Join(agent_dir_, "staging", livery.Aircraft, livery.Name);
}

Result<> Installer::Install(std::stop_token stop, const dcs::Root& root, const api::SyncPool& pool,
                            const api::SyncLivery& livery, const std::string& folder,
                            bool last_folder) {
  auto plan = check(stop, root, livery, folder);
  if (!plan) return Fail(plan.error());
  findKept(*plan, livery.VersionID);
  auto fetched = fetch(stop, livery, *plan);
  if (!fetched) return Fail(fetched.error());
  if (auto r = checkFree(stop, folder, *plan); !r) return r;
  if (auto r = claim(root, pool, livery, folder); !r) return r;
  manifest::Cache fresh;
  Result<> done = place(root, livery, folder, *plan, *fetched, last_folder, fresh);
  if (done) done = clearExtra(root, livery, folder, *plan);
  if (done) {
    done = finish(stop, root, pool, livery, folder, *plan, *fetched, fresh, last_folder);
  }
  if (done) {
    placed_.erase(plan->key);
  } else {
    placed_[plan->key] = Placed{livery.VersionID, std::move(fresh)};
  }
  return done;
}

void Installer::DropStaging(const api::SyncLivery& livery) {
  const std::string staging = stagingDir(livery);
  if (auto r = platform::RemoveAll(fs_, staging); !r) {
    log_.Printf("staging cleanup for {}/{} failed: {}", livery.Aircraft, livery.Name, r.error());
    return;
  }
  std::erase_if(verified_, [&](const auto& v) { return base::path::Dir(v.first) == staging; });
  // The aircraft folder above it goes too once it is empty.
  static_cast<void>(fs_.RemoveDir(base::path::Dir(staging)));
}

Result<Installer::Plan> Installer::check(std::stop_token stop, const dcs::Root& root,
                                         const api::SyncLivery& livery,
                                         const std::string& folder) {
  if (auto r = assertNoLinks(fs_, root.Path, folder); !r) return Fail(r.error());
  std::optional<std::vector<api::VersionFile>> ahead;
  if (downloads_ != nullptr) ahead = downloads_->TakeFiles(stagingDir(livery), livery.VersionID);
  auto listed = ahead ? Result<std::vector<api::VersionFile>>(std::move(*ahead))
                      : api_.VersionFiles(stop, livery.VersionID);
  if (!listed) return Fail(listed.error());
  if (listed->empty()) {
    return Fail(fmt::format(
        "server sent an empty file list for version {}; refusing to touch the folder",
        livery.VersionID));
  }
  const bool marked = dcs::ReadMarker(folder, fs_).has_value();
  auto checked = CheckList(fs_, *listed, folder, marked);
  if (!checked) return Fail(checked.error());

  Plan plan;
  plan.files = std::move(*listed);
  plan.targets = std::move(checked->targets);
  plan.wanted = std::move(checked->wanted);
  plan.key = state::Key(root.Path, livery.Aircraft, livery.Name);
  plan.keep.assign(plan.files.size(), false);
  return plan;
}

void Installer::findKept(Plan& plan, std::int64_t version_id) {
  std::optional<manifest::Cache> cache;
  const manifest::Cache* placed = nullptr;
  if (auto it = placed_.find(plan.key); it != placed_.end() && it->second.version_id == version_id) {
    placed = &it->second.files;
  }
  {
    std::lock_guard lock(st_);
    if (auto it = st_.Managed.find(plan.key); it != st_.Managed.end()) {
      plan.had_managed = true;
      cache = it->second.Files;
    }
  }
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const api::VersionFile& f = plan.files[i];
    auto info = fs_.Lstat(plan.targets[i]);
    if (!info || platform::IsReparsePoint(*info) || info->kind != platform::FileKind::kRegular ||
        info->size != f.Size) {
      continue;
    }
    std::optional<std::string> hash;
    if (placed) {
      auto p = placed->find(f.Path);
      if (p != placed->end() && p->second.Size == f.Size && p->second.ModTime == info->mtime_ns) {
        hash = p->second.Hash;
      }
    }
    if (!hash && cache) {
      auto c = cache->find(f.Path);
      if (c != cache->end() && c->second.Size == f.Size && c->second.ModTime == info->mtime_ns) {
        hash = c->second.Hash;
      }
    }
    if (!hash) {
      auto computed = manifest::HashFile(plan.targets[i], fs_);
      if (computed) hash = *computed;
    }
    plan.keep[i] = hash == f.Hash;
  }
}

Result<Installer::Fetched> Installer::fetch(std::stop_token stop, const api::SyncLivery& livery,
                                            const Plan& plan) {
  Fetched out;
  out.started = std::chrono::steady_clock::now();
  out.staging = stagingDir(livery);
  if (auto r = fs_.MakeDirs(out.staging, 0755); !r) return Fail(r.error());
  std::set<std::string> version_blobs;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    version_blobs.insert(plan.files[i].Hash);
    if (!plan.keep[i]) out.last_use[plan.files[i].Hash] = i;
  }
  // Blobs an earlier attempt left for another version will never be used; the ones of this
  // version stay, as another DCS folder may still need them.
  if (auto left = fs_.ReadDir(out.staging)) {
    for (const platform::DirEntry& e : *left) {
      if (!version_blobs.contains(e.name)) {
        const std::string path = base::path::Join(out.staging, e.name);
        static_cast<void>(platform::RemoveAll(fs_, path));
        verified_.erase(path);
      }
    }
  }
  // The transfer the user watches: every content still to fetch, each once.
  std::int64_t total = 0;
  for (const auto& [hash, i] : out.last_use) total += plan.files[i].Size;
  if (out.last_use.empty()) return out;
  const TransferScope transfer(progress_, false, livery.Aircraft, livery.Name, total);
  std::vector<WantedBlob> wanted;
  std::set<std::string> asked;
  std::int64_t in_place = 0;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const api::VersionFile& f = plan.files[i];
    if (plan.keep[i] || out.blobs.contains(f.Hash)) continue;
    const std::string blob = base::path::Join(out.staging, f.Hash);
    if (verifiedBefore(blob, f.Hash)) {
      in_place += f.Size;
      out.blobs[f.Hash] = blob;
    } else if (asked.insert(f.Hash).second) {
      wanted.push_back({f.Hash, f.Size});
    }
  }
  if (wanted.empty()) return out;
  // Outside a cycle's pool (a single install) the blobs come over one connection.
  std::optional<DownloadPool> own;
  DownloadPool* pool =
      downloads_ != nullptr ? downloads_ : &own.emplace(api_, fs_, progress_, 1, stop);
  auto got = pool->Fetch(stop, out.staging, livery.VersionID, wanted, in_place);
  if (!got) return Fail(got.error());
  for (const auto& [hash, staged] : *got) {
    verified_[staged.path] = Verified{hash, staged.size, staged.mtime_ns};
    out.blobs[hash] = staged.path;
    // Only what came over the network counts as downloaded, once: contents an earlier attempt
    // left complete were counted when they came, and are reported with the install that
    // places them.
    unreported_[out.staging] += staged.moved;
  }
  return out;
}

bool Installer::verifiedBefore(const std::string& blob, const std::string& hash) {
  const auto it = verified_.find(blob);
  if (it == verified_.end() || it->second.hash != hash) return false;
  auto info = fs_.Lstat(blob);
  return info && info->kind == platform::FileKind::kRegular && info->size == it->second.size &&
         info->mtime_ns == it->second.mtime_ns;
}

Result<> Installer::checkFree(std::stop_token stop, const std::string& folder, const Plan& plan) {
  std::vector<HeldCandidate> files;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (plan.keep[i]) continue;
    auto info = fs_.Lstat(plan.targets[i]);
    if (info && info->kind == platform::FileKind::kRegular) {
      files.push_back({plan.files[i].Path, plan.targets[i]});
    }
  }
  // What the version does not have is moved away too (see clearExtra); a link is moved, never
  // held.
  if (fs_.Lstat(folder)) {
    ForEachExtra(fs_, folder, plan.wanted, [&](const platform::WalkEntry& e, const std::string& rel) {
      if (e.info.kind == platform::FileKind::kRegular) files.push_back({rel, e.path});
    });
  }
  return held_.Check(stop, files);
}

Result<> Installer::claim(const dcs::Root& root, const api::SyncPool& pool,
                          const api::SyncLivery& livery, const std::string& folder) {
  // Until the provisional marker is written, what was created here is removed again on
  // failure; from then on nothing is undone.
  Created claimed = mkdirChecked(fs_, root.Path, folder);
  if (!claimed.result) {
    removeCreated(fs_, claimed.dirs);
    return claimed.result;
  }
  if (auto r = assertNoLinks(fs_, root.Path, folder); !r) {
    removeCreated(fs_, claimed.dirs);
    return r;
  }
  if (auto r = dcs::WriteMarker(folder, pool.PoolID, livery.ID, 0, "", version_, fs_); !r) {
    removeCreated(fs_, claimed.dirs);
    return r;
  }
  return {};
}

Result<> Installer::place(const dcs::Root& root, const api::SyncLivery& livery,
                          const std::string& folder, const Plan& plan, const Fetched& fetched,
                          bool last_folder, manifest::Cache& fresh) {
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const api::VersionFile& f = plan.files[i];
    auto target = safeJoinOpt(fs_, folder, f.Path);
    if (!target) return Fail(placeFailure(target.error()));
    if (plan.keep[i]) {
      if (auto info = fs_.Lstat(*target)) fresh[f.Path] = CacheRecord(f, *info);
      continue;
    }
    const std::string dir = base::path::Dir(*target);
    Created made = mkdirChecked(fs_, folder, dir);
    if (!made.result) {
      removeCreated(fs_, made.dirs);
      return Fail(placeFailure(made.result.error()));
    }
    target = safeJoinOpt(fs_, folder, f.Path);
    if (!target) {
      removeCreated(fs_, made.dirs);
      return Fail(placeFailure(target.error()));
    }
    if (auto there = fs_.Lstat(*target)) {
      const bool odd =
          platform::IsReparsePoint(*there) || there->kind != platform::FileKind::kRegular;
      if (auto moved = trash_.Move(root, livery.Aircraft, livery.Name, f.Path, *target); !moved) {
        if (odd) {
          return Fail(conflictError(
              moved.error().Wrap(f.Path + ": non-regular entry could not be moved away")));
        }
        return Fail(moved.error().Wrap(f.Path + " is in use (is DCS running?)"));
      }
    }
    if (auto r = assertNoLinks(fs_, folder, dir); !r) return Fail(placeFailure(r.error()));
    const std::string& blob = fetched.blobs.at(f.Hash);
    Result<> placed;
    if (last_folder && fetched.last_use.at(f.Hash) == i) {
      // The last file that needs this content takes the blob itself; a name taken meanwhile is
      // never replaced, and across volumes the bytes are copied.
      placed = fs_.RenameNoReplace(blob, *target);
      if (!placed && !placed.error().Is(kExists)) placed = copyFileExcl(fs_, blob, *target);
    } else {
      placed = copyFileExcl(fs_, blob, *target);
    }
    if (!placed) return Fail(placed.error().Wrap(f.Path));
    if (auto info = fs_.Lstat(*target)) fresh[f.Path] = CacheRecord(f, *info);
  }
  return {};
}

Result<> Installer::clearExtra(const dcs::Root& root, const api::SyncLivery& livery,
                               const std::string& folder, const Plan& plan) {
  // Folders stay, even when emptied.
  std::optional<Error> link_failure;
  ForEachExtra(fs_, folder, plan.wanted, [&](const platform::WalkEntry& e, const std::string& rel) {
    auto moved = trash_.Move(root, livery.Aircraft, livery.Name, rel, e.path);
    if (!moved && !link_failure && e.info.kind == platform::FileKind::kLink) {
      link_failure = moved.error().Wrap(e.rel + ": link inside livery folder could not be moved away");
    }
  });
  if (link_failure) return Fail(conflictError(*link_failure));
  return {};
}

Result<> Installer::finish(std::stop_token stop, const dcs::Root& root, const api::SyncPool& pool,
                           const api::SyncLivery& livery, const std::string& folder,
                           const Plan& plan, const Fetched& fetched, manifest::Cache fresh,
                           bool last_folder) {
  if (last_folder) DropStaging(livery);
  if (auto r = dcs::WriteMarker(folder, pool.PoolID, livery.ID, livery.VersionID,
                                livery.ManifestHash, version_, fs_);
      !r) {
    return r;
  }
  {
    std::lock_guard lock(st_);
    st_.StoreManaged(plan.key, managedRecord(pool, livery, root, std::move(fresh)));
  }
  std::int64_t bytes = 0;
  if (auto n = unreported_.extract(fetched.staging)) bytes = n.mapped();
  if (bytes > 0 || !plan.had_managed) {
    if (auto r = api_.ReportDownload(stop, livery.ID, livery.VersionID, bytes); !r) {
      log_.Printf("download report failed: {}", r.error());
    }
    log_.Printf("fetched {} bytes for {}/{} in {}", bytes, livery.Aircraft, livery.Name,
                base::FormatDuration(std::chrono::steady_clock::now() - fetched.started));
  }
  return {};
}

void Installer::PruneStaging(std::chrono::system_clock::time_point now) {
  const auto cutoff =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - kKeepStaging).time_since_epoch())
          .count();
  // A livery's staging folder (staging/<aircraft>/<name>, or staging/<Variant>/<aircraft>/<name>
  // as older agents kept it) goes when nothing in it changed for the whole period; the folders
  // above it go once they are empty.
  std::function<void(const std::string&, int)> prune = [&](const std::string& dir, int depth) {
    auto entries = fs_.ReadDir(dir);
    if (!entries) return;
    bool holds_blobs = false;
    std::int64_t newest = 0;
    for (const platform::DirEntry& e : *entries) {
      if (e.info.kind != platform::FileKind::kDirectory) holds_blobs = true;
      newest = std::max(newest, e.info.mtime_ns);
    }
    if (holds_blobs) {
      if (auto self = fs_.Lstat(dir)) newest = std::max(newest, self->mtime_ns);
      if (newest < cutoff) static_cast<void>(platform::RemoveAll(fs_, dir));
      return;
    }
    if (depth < 3) {
      for (const platform::DirEntry& e : *entries) {
        if (e.info.kind == platform::FileKind::kDirectory) {
          prune(base::path::Join(dir, e.name), depth + 1);
        }
      }
    }
    if (depth > 0) static_cast<void>(fs_.RemoveDir(dir));
  };
  prune(base::path::Join(agent_dir_, "staging"), 0);
}

}  // namespace crv::sync
