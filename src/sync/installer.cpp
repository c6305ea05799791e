#include "sync/installer.h"

#include <algorithm>
#include <chrono>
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
#include "sync/blob_fetch.h"
#include "sync/conflict_error.h"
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

}  // namespace

Installer::Installer(const api::Client& api, state::State& st, platform::FileSystem& fs, Log& log,
                     Progress& progress, Trash& trash, std::string agent_dir,
                     std::string agent_version)
    : api_(api), st_(st), fs_(fs), log_(log), progress_(progress), trash_(trash),
      agent_dir_(std::move(agent_dir)), version_(std::move(agent_version)) {}

std::string Installer::stagingDir(const dcs::Root& root, const api::SyncLivery& livery) const {
  return base::path::Join(agent_dir_, "staging", root.Variant, livery.Aircraft, livery.Name);
}

Result<> Installer::Install(std::stop_token stop, const dcs::Root& root, const api::SyncPool& pool,
                            const api::SyncLivery& livery, const std::string& folder) {
  auto plan = check(stop, root, livery, folder);
  if (!plan) return Fail(plan.error());
  findKept(*plan);
  auto fetched = fetch(stop, root, livery, *plan);
  if (!fetched) return Fail(fetched.error());
  if (auto r = claim(root, pool, livery, folder); !r) return r;
  auto fresh = place(root, livery, folder, *plan, *fetched);
  if (!fresh) return Fail(fresh.error());
  if (auto r = clearExtra(root, livery, folder, *plan); !r) return r;
  return finish(stop, root, pool, livery, folder, *plan, *fetched, std::move(*fresh));
}

Result<Installer::Plan> Installer::check(std::stop_token stop, const dcs::Root& root,
                                         const api::SyncLivery& livery,
                                         const std::string& folder) {
  if (auto r = assertNoLinks(fs_, root.Path, folder); !r) return Fail(r.error());
  auto listed = api_.VersionFiles(stop, livery.VersionID);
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

void Installer::findKept(Plan& plan) {
  std::optional<manifest::Cache> cache;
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
    if (cache) {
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

Result<Installer::Fetched> Installer::fetch(std::stop_token stop, const dcs::Root& root,
                                            const api::SyncLivery& livery, const Plan& plan) {
  Fetched out;
  out.started = std::chrono::steady_clock::now();
  out.staging = stagingDir(root, livery);
  if (auto r = fs_.MakeDirs(out.staging, 0755); !r) return Fail(r.error());
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (!plan.keep[i]) out.last_use[plan.files[i].Hash] = i;
  }
  // Blobs an earlier attempt left for another version will never be used.
  if (auto left = fs_.ReadDir(out.staging)) {
    for (const platform::DirEntry& e : *left) {
      if (!out.last_use.contains(e.name)) {
        static_cast<void>(platform::RemoveAll(fs_, base::path::Join(out.staging, e.name)));
      }
    }
  }
  // The transfer the user watches: every content still to fetch, each once.
  std::int64_t total = 0;
  for (const auto& [hash, i] : out.last_use) total += plan.files[i].Size;
  if (out.last_use.empty()) return out;
  const TransferScope transfer(progress_, false, livery.Aircraft, livery.Name, total);
  BlobFetcher fetcher(api_, fs_, progress_);
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const api::VersionFile& f = plan.files[i];
    if (plan.keep[i] || out.blobs.contains(f.Hash)) continue;
    const std::string blob = base::path::Join(out.staging, f.Hash);
    auto got = fetcher.Fetch(stop, f.Hash, blob, f.Size);
    if (!got) return Fail(got.error().Wrap("blob " + shortHash(f.Hash)));
    if (*got != f.Hash) {
      static_cast<void>(fs_.RemoveFile(blob));
      return Fail(fmt::format("blob {} failed verification; will retry", shortHash(f.Hash)));
    }
    out.blobs[f.Hash] = blob;
    out.bytes += f.Size;
  }
  return out;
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

Result<manifest::Cache> Installer::place(const dcs::Root& root, const api::SyncLivery& livery,
                                         const std::string& folder, const Plan& plan,
                                         const Fetched& fetched) {
  manifest::Cache fresh;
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
    if (fetched.last_use.at(f.Hash) == i) {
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
  return fresh;
}

Result<> Installer::clearExtra(const dcs::Root& root, const api::SyncLivery& livery,
                               const std::string& folder, const Plan& plan) {
  // Folders stay, even when emptied.
  std::optional<Error> link_failure;
  auto visit = [&](const platform::WalkEntry& e) -> Result<platform::WalkAction> {
    if (e.depth == 0) return platform::WalkAction::kContinue;
    const std::string rel = base::path::ToSlash(e.rel);
    if (e.info.kind == platform::FileKind::kLink) {
      auto moved = trash_.Move(root, livery.Aircraft, livery.Name, rel, e.path);
      if (!moved && !link_failure) {
        link_failure = moved.error().Wrap(e.rel + ": link inside livery folder could not be moved away");
      }
      return platform::WalkAction::kSkipDir;
    }
    const bool own = e.name.starts_with(dcs::kAgentPrefix);
    if (e.info.kind == platform::FileKind::kDirectory) {
      return own ? platform::WalkAction::kSkipDir : platform::WalkAction::kContinue;
    }
    if (!own && !plan.wanted.contains(dcs::NameKey(rel))) {
      static_cast<void>(trash_.Move(root, livery.Aircraft, livery.Name, rel, e.path));
    }
    return platform::WalkAction::kContinue;
  };
  auto unreadable = [](const std::string&, const Error&) -> Result<> { return {}; };
  static_cast<void>(platform::Walk(fs_, folder, visit, unreadable));
  if (link_failure) return Fail(conflictError(*link_failure));
  return {};
}

Result<> Installer::finish(std::stop_token stop, const dcs::Root& root, const api::SyncPool& pool,
                           const api::SyncLivery& livery, const std::string& folder,
                           const Plan& plan, const Fetched& fetched, manifest::Cache fresh) {
  if (auto r = platform::RemoveAll(fs_, fetched.staging); !r) {
    log_.Printf("staging cleanup for {}/{} failed: {}", livery.Aircraft, livery.Name, r.error());
  } else {
    // The aircraft and variant folders above it go too once they are empty.
    const std::string aircraft_dir = base::path::Dir(fetched.staging);
    if (fs_.RemoveDir(aircraft_dir)) static_cast<void>(fs_.RemoveDir(base::path::Dir(aircraft_dir)));
  }
  if (auto r = dcs::WriteMarker(folder, pool.PoolID, livery.ID, livery.VersionID,
                                livery.ManifestHash, version_, fs_);
      !r) {
    return r;
  }
  {
    std::lock_guard lock(st_);
    st_.StoreManaged(plan.key, managedRecord(pool, livery, root, std::move(fresh)));
  }
  if (fetched.bytes > 0 || !plan.had_managed) {
    if (auto r = api_.ReportDownload(stop, livery.ID, livery.VersionID, fetched.bytes); !r) {
      log_.Printf("download report failed: {}", r.error());
    }
    log_.Printf("fetched {} bytes for {}/{} in {}", fetched.bytes, livery.Aircraft, livery.Name,
                base::FormatDuration(std::chrono::steady_clock::now() - fetched.started));
  }
  return {};
}

void Installer::PruneStaging(std::chrono::system_clock::time_point now) {
  const std::string top = base::path::Join(agent_dir_, "staging");
  const auto cutoff =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - kKeepStaging).time_since_epoch())
          .count();
  // staging/<Variant>/<aircraft>/<name>: a livery's folder goes when nothing in it changed for
  // the whole period.
  auto variants = fs_.ReadDir(top);
  if (!variants) return;
  for (const platform::DirEntry& v : *variants) {
    const std::string vdir = base::path::Join(top, v.name);
    auto aircraft = fs_.ReadDir(vdir);
    if (!aircraft) continue;
    for (const platform::DirEntry& a : *aircraft) {
      const std::string adir = base::path::Join(vdir, a.name);
      auto liveries = fs_.ReadDir(adir);
      if (!liveries) continue;
      for (const platform::DirEntry& l : *liveries) {
        const std::string ldir = base::path::Join(adir, l.name);
        std::int64_t newest = l.info.mtime_ns;
        if (auto blobs = fs_.ReadDir(ldir)) {
          for (const platform::DirEntry& b : *blobs) newest = std::max(newest, b.info.mtime_ns);
        }
        if (newest < cutoff) static_cast<void>(platform::RemoveAll(fs_, ldir));
      }
      static_cast<void>(fs_.RemoveDir(adir));
    }
    static_cast<void>(fs_.RemoveDir(vdir));
  }
}

}  // namespace crv::sync
