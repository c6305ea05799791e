// Build: the walk over a livery folder, and the hashing of what the cache does not answer.
//
// The walk runs first, on the calling thread, and only lists: it is cheap next to hashing
// (a cached rebuild is a walk and nothing more). The files left to hash are then shared out to
// HashFiles in walk order. Entries are kept in walk order throughout, so that the first failure
// and the cache's contents are those a one-file-at-a-time build gives.

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/path.h"
#include "base/unicode.h"
#include "dcs/marker.h"
#include "manifest/hash_files.h"
#include "manifest/manifest.h"
#include "platform/priority.h"

namespace crv::manifest {
namespace {

// Names never counted as livery content, compared with the entry's lower-cased name.
bool IgnoredName(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kIgnored = {".crv.json", ".crv-tmp", "thumbs.db",
                                                               "desktop.ini"};
  const std::string lower = base::LowerUnicode(name);
  return std::find(kIgnored.begin(), kIgnored.end(), lower) != kIgnored.end();
}

bool HasAgentPrefix(std::string_view name) { return name.starts_with(dcs::kAgentPrefix); }

Error Cancelled(const std::string& folder) {
  return Error(kCancelled, "manifest " + folder + ": cancelled");
}

// What the walk found, in walk order.
struct Listing {
  // Every file that counts, complete when it came from the cache; Hash is still empty for the
  // others.
  std::vector<File> files;
  // For each file to hash: its index in `files` and its full path.
  std::vector<std::size_t> to_hash;
  std::vector<std::string> paths;
  // The failure that ended the walk, if one did; everything listed came before it.
  std::optional<Error> failure;
};

Listing List(const std::string& folder, const Cache* cache, platform::FileSystem& fs,
             const std::stop_token& stop) {
  using platform::FileKind;
  using platform::WalkAction;
  Listing out;
  auto visit = [&](const platform::WalkEntry& e) -> Result<WalkAction> {
    if (stop.stop_requested()) return Fail(Cancelled(folder));
    if (e.depth == 0) {
      // The folder itself is entered whatever its name; a link to a folder is not.
      if (e.info.kind != FileKind::kDirectory) return Fail(e.path + ": not a folder");
      return WalkAction::kContinue;
    }
    if (e.info.kind == FileKind::kDirectory) {
      const bool skip = IgnoredName(e.name) || HasAgentPrefix(e.name);
      return skip ? WalkAction::kSkipDir : WalkAction::kContinue;
    }
    if (IgnoredName(e.name) || HasAgentPrefix(e.name) || e.name.ends_with(".tmp")) {
      return WalkAction::kContinue;
    }
    platform::FileInfo info = e.info;
    if (info.kind == FileKind::kLink) {
      // A link is read through, so its size and time must be those of what is read.
      auto target = fs.Stat(e.path);
      if (!target) return Fail(target.error());
      info = *target;
    }
    std::string rel = base::path::ToSlash(e.rel);
    // Times the JSON form cannot hold count as unset, so that they never match a cache entry.
    const std::optional<std::int64_t> mtime =
        WritableModTime(info.mtime_ns) ? std::optional<std::int64_t>(info.mtime_ns) : std::nullopt;
    if (cache != nullptr) {
      if (auto it = cache->find(rel); it != cache->end() && it->second.Size == info.size &&
                                      it->second.ModTime.has_value() &&
                                      it->second.ModTime == mtime) {
        out.files.push_back(it->second);
        return WalkAction::kContinue;
      }
    }
    out.to_hash.push_back(out.files.size());
    out.paths.push_back(e.path);
    out.files.push_back(File{std::move(rel), "", info.size, mtime});
    return WalkAction::kContinue;
  };
  if (auto r = platform::Walk(fs, folder, visit); !r) out.failure = r.error();
  return out;
}

}  // namespace

Result<Manifest> Build(const std::string& folder, Cache* cache, platform::FileSystem& fs,
                       const BuildOptions& options) {
  Listing listing = List(folder, cache, fs, options.stop);
  if (options.stop.stop_requested()) return Fail(Cancelled(folder));

  // Every file listed comes before the walk's failure, if any, so it is hashed either way: a
  // failure among them is the earlier one.
  // A thread in background mode (the game runs) hashes on its own: one core at low priority,
  // not every core.
  const int threads = options.threads > 0   ? options.threads
                      : platform::InBackground() ? 1
                                                 : DefaultHashThreads();
  HashedFiles hashed = HashFiles(listing.paths, fs, threads, options.stop);
  for (std::size_t i = 0; i < hashed.count; ++i) {
    File& f = listing.files[listing.to_hash[i]];
    f.Hash = std::move(hashed.hashes[i]);
    if (cache != nullptr) (*cache)[f.Path] = f;
  }
  if (hashed.failure) {
    // Files cut short by the stop fail too; the stop is what to report.
    if (options.stop.stop_requested()) return Fail(Cancelled(folder));
    return Fail(std::move(*hashed.failure));
  }
  if (listing.failure) return Fail(std::move(*listing.failure));

  Manifest m;
  m.Files = std::move(listing.files);
  for (const File& f : m.Files) m.Total += f.Size;
  std::sort(m.Files.begin(), m.Files.end(),
            [](const File& a, const File& b) { return a.Path < b.Path; });
  return m;
}

}  // namespace crv::manifest
