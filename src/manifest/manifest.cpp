#include "manifest/manifest.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/path.h"
#include "base/unicode.h"
#include "dcs/marker.h"
#include "dcs/names.h"
#include "platform/sha256.h"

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

}  // namespace

Result<Manifest> Build(const std::string& folder, Cache* cache, platform::FileSystem& fs) {
  using platform::FileKind;
  using platform::WalkAction;
  Manifest m;
  auto visit = [&](const platform::WalkEntry& e) -> Result<WalkAction> {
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
        m.Files.push_back(it->second);
        m.Total += info.size;
        return WalkAction::kContinue;
      }
    }
    auto hash = HashFile(e.path, fs);
    if (!hash) return Fail(hash.error());
    File f{rel, std::move(*hash), info.size, mtime};
    if (cache != nullptr) (*cache)[rel] = f;
    m.Files.push_back(std::move(f));
    m.Total += info.size;
    return WalkAction::kContinue;
  };
  if (auto r = platform::Walk(fs, folder, visit); !r) return Fail(r.error());
  std::sort(m.Files.begin(), m.Files.end(),
            [](const File& a, const File& b) { return a.Path < b.Path; });
  return m;
}

Result<Manifest> Build(const std::string& folder, Cache* cache) {
  return Build(folder, cache, platform::RealFileSystem());
}

std::string hashText(const std::vector<File>& files) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(files.size());
  for (const File& f : files) pairs.emplace_back(f.Path, f.Hash);
  std::sort(pairs.begin(), pairs.end());
  std::string text = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.push_back('[');
    base::AppendJsonString(text, pairs[i].first, base::JsonEscape::kMinimal);
    text.push_back(',');
    base::AppendJsonString(text, pairs[i].second, base::JsonEscape::kMinimal);
    text.push_back(']');
  }
  text.push_back(']');
  return text;
}

std::string Hash(const std::vector<File>& files) { return platform::Sha256Hex(hashText(files)); }

std::string Manifest::Hash() const { return manifest::Hash(Files); }

bool HasDescription(const Manifest& m) {
  return std::any_of(m.Files.begin(), m.Files.end(),
                     [](const File& f) { return dcs::IsDescriptionName(f.Path); });
}

}  // namespace crv::manifest
