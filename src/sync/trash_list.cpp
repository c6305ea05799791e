/*
 * Rebuilds a listing of the trash from its folder layout, without a separate record of the moves.
 * listTrash picks the dated folders, walks each one and splits a file's relative path into
 * variant, aircraft, livery and place; root_of then turns the variant into a present folder. The
 * ToJson methods nest in the same way, list over days over files.
 */
#include "sync/trash_list.h"

#include <algorithm>

#include "base/path.h"
#include "base/timefmt.h"
#include "platform/clock.h"
#include "sync/trash.h"

namespace crv::sync {
namespace {

// The elements of a "/"-separated path.
std::vector<std::string> Elements(const std::string& rel) {
  // "DCS/jet/Blue/a.dds" gives four elements. An empty path gives one empty element, never an
  // empty list.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    // Without a further slash the count is still far larger than what remains, and substr stops at
    // the end of the string.
    out.push_back(rel.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

base::Json TrashFile::ToJson() const {
  base::Json j = base::Json::object();
  j["variant"] = variant;
  j["aircraft"] = aircraft;
  j["livery"] = livery;
  j["path"] = path;
  j["size"] = size;
  j["time"] = base::FormatRfc3339(platform::LocalTime(time));
  return j;
}

base::Json TrashDay::ToJson() const {
  base::Json j = base::Json::object();
  j["day"] = day;
  j["bytes"] = bytes;
  base::Json list = base::Json::array();
  for (const TrashFile& f : files) list.push_back(f.ToJson());
  j["files"] = std::move(list);
  j["more"] = more;
  return j;
}

base::Json TrashList::ToJson() const {
  base::Json j = base::Json::object();
  j["bytes"] = bytes;
  base::Json list = base::Json::array();
  for (const TrashDay& d : days) list.push_back(d.ToJson());
  j["days"] = std::move(list);
  return j;
}

TrashList listTrash(platform::FileSystem& fs, const std::string& dir, const RootOfVariant& root_of,
                    std::size_t listed) {
  TrashList out;
  auto entries = fs.ReadDir(dir);
  if (!entries) return out;
  std::vector<std::string> names;
  for (const platform::DirEntry& e : *entries) {
    if (parseDayName(e.name)) names.push_back(e.name);
  }
  // An ascending sort through reverse iterators leaves the names descending. Dates of fixed width
  // sort as text in calendar order, so the newest day comes first.
  std::sort(names.rbegin(), names.rend());
  for (const std::string& name : names) {
    TrashDay day;
    day.day = name;
    auto visit = [&](const platform::WalkEntry& e) -> Result<platform::WalkAction> {
      // Folders add no size and no entry of their own; a link is not a directory and is handled
      // like a file.
      if (e.info.kind == platform::FileKind::kDirectory) return platform::WalkAction::kContinue;
      const std::vector<std::string> parts = Elements(base::path::ToSlash(e.rel));
      // Below <Variant>/<aircraft>/<livery>/ only; anything else was not put there by a move.
      if (parts.size() < 4) return platform::WalkAction::kContinue;
      // Counted before the limit is checked, so the total covers unlisted files too. With a limit
      // of 200, a day of 203 files lists 200 and sets `more` to 3.
      day.bytes += e.info.size;
      if (day.files.size() >= listed) {
        ++day.more;
        return platform::WalkAction::kContinue;
      }
      TrashFile f;
      f.variant = parts[0];
      f.aircraft = parts[1];
      f.livery = parts[2];
      std::string root = root_of(f.variant);
      if (root.empty()) root = f.variant;
      f.path = base::path::Join(root, "Liveries", f.aircraft, f.livery);
      // Elements from the fourth on are the place inside the livery, such as "textures" and
      // "a.dds".
      for (std::size_t i = 3; i < parts.size(); ++i) f.path = base::path::Join(f.path, parts[i]);
      f.size = e.info.size;
      f.time = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(e.info.mtime_ns)));
      day.files.push_back(std::move(f));
      return platform::WalkAction::kContinue;
    };
    auto unreadable = [](const std::string&, const Error&) -> Result<> { return {}; };
    static_cast<void>(platform::Walk(fs, base::path::Join(dir, name), visit, unreadable));
    // Sorting follows the walk, so the walk's order decides which files fall under the limit and
    // the path order applies only to those listed.
    std::sort(day.files.begin(), day.files.end(),
              [](const TrashFile& a, const TrashFile& b) { return a.path < b.path; });
    out.bytes += day.bytes;
    out.days.push_back(std::move(day));
  }
  return out;
}

}  // namespace crv::sync
