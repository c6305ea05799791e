#include "platform/fs.h"

#include "base/path.h"

namespace crv::platform {
namespace {

// Visits `entry` and, when it is a folder the visitor did not skip, everything below it.
Result<> WalkEntryAndBelow(FileSystem& fs, const WalkEntry& entry, const WalkFunc& visit,
                           const WalkErrorFunc& on_error) {
  auto action = visit(entry);
  if (!action) return Fail(action.error());
  if (*action == WalkAction::kSkipDir || entry.info.kind != FileKind::kDirectory) return {};

  auto entries = fs.ReadDir(entry.path);
  if (!entries) {
    if (on_error) return on_error(entry.path, entries.error());
    return Fail(entries.error());
  }
  for (DirEntry& e : *entries) {
    WalkEntry child;
    child.path = base::path::Join(entry.path, e.name);
    child.rel = entry.rel.empty() ? e.name : entry.rel + base::path::kSeparator + e.name;
    child.name = std::move(e.name);
    child.info = std::move(e.info);
    child.depth = entry.depth + 1;
    if (auto r = WalkEntryAndBelow(fs, child, visit, on_error); !r) return r;
  }
  return {};
}

}  // namespace

Result<> WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view data, int mode) {
  const std::string tmp = path + ".tmp";
  // Without the flush, a power cut soon after the rename can leave `path` naming an empty file:
  // file systems may write the rename to disk before the data.
  Result<> r = fs.WriteFile(tmp, data, mode);
  if (r) r = fs.Sync(tmp);
  if (r) r = fs.Rename(tmp, path);
  if (!r) {
    // Best effort: the failure that matters is the one above; a ".tmp" left by a failed removal
    // is rewritten by the next attempt.
    static_cast<void>(fs.RemoveFile(tmp));
    return r;
  }
  return fs.Sync(base::path::Dir(path));
}

Result<> Walk(FileSystem& fs, const std::string& root, const WalkFunc& visit,
              const WalkErrorFunc& on_error) {
  auto info = fs.Lstat(root);
  if (!info) {
    if (on_error) return on_error(root, info.error());
    return Fail(info.error());
  }
  WalkEntry entry;
  entry.path = root;
  entry.name = base::path::Base(root);
  entry.info = *info;
  return WalkEntryAndBelow(fs, entry, visit, on_error);
}

Result<> RemoveAll(FileSystem& fs, const std::string& path) {
  auto info = fs.Lstat(path);
  if (!info) {
    if (IsNotFound(info.error())) return {};
    return Fail(info.error());
  }
  if (info->kind != FileKind::kDirectory) {
    auto r = fs.RemoveFile(path);
    if (!r && IsNotFound(r.error())) return {};
    return r;
  }
  Result<> first;
  auto entries = fs.ReadDir(path);
  if (!entries) {
    first = Fail(entries.error());
  } else {
    for (const DirEntry& e : *entries) {
      auto r = RemoveAll(fs, base::path::Join(path, e.name));
      if (!r && first) first = r;
    }
  }
  auto r = fs.RemoveDir(path);
  if (!r && !IsNotFound(r.error()) && first) first = r;
  return first;
}

}  // namespace crv::platform
