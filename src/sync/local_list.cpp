#include "sync/local_list.h"

#include "base/path.h"

namespace crv::sync {

std::string LocalList::look(const std::vector<dcs::Root>& roots) {
  std::string out;
  for (const dcs::Root& root : roots) {
    out += root.Liveries;
    out += '\n';
    auto aircraft = fs_.ReadDir(root.Liveries);
    if (!aircraft) continue;
    for (const platform::DirEntry& a : *aircraft) {
      if (a.info.kind != platform::FileKind::kDirectory) continue;
      out += ' ';
      out += a.name;
      out += '\n';
      auto liveries = fs_.ReadDir(base::path::Join(root.Liveries, a.name));
      if (!liveries) continue;
      for (const platform::DirEntry& l : *liveries) {
        out += "  ";
        out += l.name;
        out += ' ';
        out += std::to_string(static_cast<int>(l.info.kind));
        out += ' ';
        out += std::to_string(l.info.mtime_ns);
        out += '\n';
      }
    }
  }
  return out;
}

Result<std::vector<dcs::Livery>> LocalList::Get(const std::vector<dcs::Root>& roots) {
  std::uint64_t generation = 0;
  std::string seen = look(roots);
  {
    std::lock_guard lock(mu_);
    if (kept_ && look_ == seen) return list_;
    generation = generation_;
  }
  std::vector<dcs::Livery> all;
  for (const dcs::Root& root : roots) {
    auto liveries = dcs::Scan(root, fs_);
    if (!liveries) return Fail(liveries.error());
    for (auto& l : *liveries) all.push_back(std::move(l));
  }
  std::lock_guard lock(mu_);
  // A scan that an invalidation overtook may be older than what it was told of: not kept.
  if (generation == generation_) {
    kept_ = true;
    look_ = std::move(seen);
    list_ = all;
  }
  return all;
}

void LocalList::Invalidate() {
  std::lock_guard lock(mu_);
  ++generation_;
  kept_ = false;
}

}  // namespace crv::sync
