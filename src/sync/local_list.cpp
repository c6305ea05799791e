/*
 * Keeps a list of livery folders and rereads as few of them as it can. Get and Refresh both call
 * look, which lists directories and writes what it saw as one text, and then read, which compares
 * that text with the kept one and reuses or renews each folder's reading. The mutex is held only
 * to take the kept state and to store the new one, so a generation counter tells read whether
 * Invalidate ran in between.
 */
#include "sync/local_list.h"

#include <algorithm>

#include "base/path.h"
#include "dcs/marker.h"

namespace crv::sync {

Result<std::vector<LocalList::Seen>> LocalList::look(const std::vector<dcs::Root>& roots,
                                                     std::string& text) {
  std::vector<Seen> out;
  for (const dcs::Root& root : roots) {
    // The root's path goes in before the listing, so another set of roots gives another text even
    // where the folders are missing.
    text += root.Liveries;
    text += '\n';
    auto aircraft = fs_.ReadDir(root.Liveries);
    if (!aircraft) {
      if (IsNotFound(aircraft.error())) continue;
      return Fail(aircraft.error());
    }
    for (const platform::DirEntry& a : *aircraft) {
      if (a.info.kind != platform::FileKind::kDirectory) continue;
      text += ' ';
      text += a.name;
      text += '\n';
      auto liveries = fs_.ReadDir(base::path::Join(root.Liveries, a.name));
      // An aircraft folder that cannot be listed adds no entries but does not fail the look,
      // unlike a Liveries folder that exists.
      if (!liveries) continue;
      for (const platform::DirEntry& l : *liveries) {
        text += "  ";
        text += l.name;
        text += ' ';
        text += std::to_string(static_cast<int>(l.info.kind));
        text += ' ';
        text += std::to_string(l.info.mtime_ns);
        text += '\n';
        // Holds a pointer into `roots`, which must outlive the result; both callers use it up
        // before returning.
        out.push_back(Seen{&root, a.name, l.name, l.info.kind == platform::FileKind::kDirectory,
                           l.info.mtime_ns});
      }
    }
  }
  return out;
}

Result<LiveryList> LocalList::Get(const std::vector<dcs::Root>& roots) {
  std::string text;
  auto seen = look(roots, text);
  if (!seen) return Fail(seen.error());
  return read(*seen, std::move(text), std::nullopt);
}

void LocalList::Refresh(const std::vector<dcs::Root>& roots, std::int64_t since_ns) {
  std::string text;
  if (auto seen = look(roots, text)) {
    // With `since_ns` at 10 s, folders stamped 8 s or later are read again, and one stamped 7.9 s
    // may be reused.
    static_cast<void>(read(*seen, std::move(text), since_ns - kCoarseTimes.count()));
  }
}

LiveryList LocalList::read(const std::vector<Seen>& seen, std::string text,
                           std::optional<std::int64_t> reread_from) {
  // A folder a refresh reads whatever was kept of it.
  const auto due = [&](const Seen& s) { return reread_from && s.mtime_ns >= *reread_from; };
  std::uint64_t generation = 0;
  std::shared_ptr<const Folders> before;
  {
    std::lock_guard lock(mu_);
    const bool any_due = std::any_of(seen.begin(), seen.end(),
                                     [&](const Seen& s) { return s.folder && due(s); });
    // The text alone is not enough: Invalidate leaves `look_` in place and only drops `kept_`.
    if (!any_due && kept_ && look_ == text) return list_;
    generation = generation_;
    before = folders_;  // pages asking meanwhile still find the readings in it
  }
  const Folders none;
  const Folders& kept = before ? *before : none;
  auto folders = std::make_shared<Folders>();
  auto all = std::make_shared<std::vector<dcs::Livery>>();
  for (const Seen& s : seen) {
    if (!s.folder) continue;
    std::string path = base::path::Join(s.root->Liveries, s.aircraft, s.name);
    auto known = kept.find(path);
    std::shared_ptr<const Folder> f;
    if (known != kept.end() && known->second->mtime_ns == s.mtime_ns && !due(s)) {
      f = known->second;
    } else {
      // Read as Scan reads it: a livery is a folder with a description.lua.
      auto read = std::make_shared<Folder>();
      read->mtime_ns = s.mtime_ns;
      if (dcs::hasDescription(path, fs_)) {
        dcs::Livery livery{*s.root, s.aircraft, s.name, path, std::nullopt};
        livery.Marker = dcs::ReadMarker(path, fs_);
        read->livery = std::move(livery);
      }
      f = std::move(read);
    }
    // A folder that is no livery stays out of the list but still goes into the map, so it is not
    // probed again until its time changes.
    if (f->livery) all->push_back(*f->livery);
    folders->emplace(std::move(path), std::move(f));
  }
  std::lock_guard lock(mu_);
  // A reading that an invalidation overtook may be older than what it was told of: not kept.
  if (generation == generation_) {
    kept_ = true;
    look_ = std::move(text);
    list_ = all;
    folders_ = std::move(folders);
  }
  return all;
}

void LocalList::Invalidate() {
  std::lock_guard lock(mu_);
  ++generation_;
  kept_ = false;
  // Drops only this reference: a read under way holds its own and can finish with the old map.
  folders_.reset();
}

}  // namespace crv::sync
