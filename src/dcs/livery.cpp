/*
 * Finds livery folders by walking a root's Liveries two levels deep, aircraft then livery, and
 * reads the marker of each folder that holds a description.
 */
#include "dcs/livery.h"

#include "base/path.h"
#include "dcs/names.h"

namespace crv::dcs {

// Both names are checked before joining, so a name such as ".." cannot lead out of Liveries.
Result<std::string> LiveryPath(const Root& root, const std::string& aircraft,
                               const std::string& name) {
  if (!ValidName(aircraft) || !ValidName(name)) return Fail(kInvalidNameMessage);
  return base::path::Join(root.Liveries, aircraft, name);
}

bool hasDescription(const std::string& dir, platform::FileSystem& fs) {
  auto entries = fs.ReadDir(dir);
  if (!entries) return false;
  for (const platform::DirEntry& e : *entries) {
    if (e.info.kind != platform::FileKind::kDirectory && IsDescriptionName(e.name)) return true;
  }
  return false;
}

// Nothing is sorted here: the order of the result is the order in which ReadDir lists the entries.
Result<std::vector<Livery>> Scan(const Root& root, platform::FileSystem& fs) {
  std::vector<Livery> found;
  auto aircraft = fs.ReadDir(root.Liveries);
  if (!aircraft) {
    if (IsNotFound(aircraft.error())) return found;
    return Fail(aircraft.error());
  }
  for (const platform::DirEntry& a : *aircraft) {
    if (a.info.kind != platform::FileKind::kDirectory) continue;
    const std::string aircraft_dir = base::path::Join(root.Liveries, a.name);
    auto liveries = fs.ReadDir(aircraft_dir);
    if (!liveries) continue;
    for (const platform::DirEntry& l : *liveries) {
      if (l.info.kind != platform::FileKind::kDirectory) continue;
      std::string path = base::path::Join(aircraft_dir, l.name);
      if (!hasDescription(path, fs)) continue;
      Livery livery{root, a.name, l.name, std::move(path), std::nullopt};
      // `path` has been moved from by now, so the marker is read through livery.Path.
      livery.Marker = ReadMarker(livery.Path, fs);
      found.push_back(std::move(livery));
    }
  }
  return found;
}


}  // namespace crv::dcs
