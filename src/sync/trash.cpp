/*
 * Files displaced livery entries under dated folders and later finds them again by folder name
 * alone. Move builds the dated path, creates its parents, lets freeName settle the last element
 * and then renames, with copyFile plus a deletion as the fallback for a regular file. Prune, Empty
 * and DayFolder keep no index: each lists the trash folder and asks parseDayName which entries
 * belong to it. The clock is passed in, so a fixed time gives predictable names.
 */
#include "sync/trash.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "base/path.h"
#include "platform/clock.h"

namespace crv::sync {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeepTrash = 14 * 24h;
// A copy holds one buffer of this size, so its memory use does not grow with the file.
constexpr std::size_t kCopyBlock = 256 * 1024;

}  // namespace

Trash::Trash(platform::FileSystem& fs, std::string dir, Clock now)
    : fs_(fs), dir_(std::move(dir)), now_(std::move(now)) {}

// Tries names in a fixed order, for example "a.dds", "a.dds.120000", "a.dds.120000.2",
// "a.dds.120000.3", and returns the first that is not taken.
std::string Trash::freeName(const std::string& target) {
  auto taken = [this](const std::string& p) {
    auto info = fs_.Stat(p);
    if (info) return true;
    // A dangling link counts as taken too: a rename would replace it.
    return static_cast<bool>(fs_.Lstat(p));
  };
  if (!taken(target)) return target;
  const base::CivilTime t = platform::LocalTime(now_());
  const std::string stamped = fmt::format("{}.{:02}{:02}{:02}", target, t.hour, t.minute, t.second);
  if (!taken(stamped)) return stamped;
  for (int n = 2;; ++n) {
    std::string next = fmt::format("{}.{}", stamped, n);
    if (!taken(next)) return next;
  }
}

Result<> Trash::Move(const dcs::Root& root, const std::string& aircraft, const std::string& name,
                     const std::string& rel, const std::string& entry) {
  const base::CivilTime day = platform::LocalTime(now_());
  const std::string date = fmt::format("{:04}-{:02}-{:02}", day.year, day.month, day.day);
  std::string target = base::path::Join(dir_, date, root.Variant, aircraft, name,
                                        base::path::FromSlash(rel));
  // The parents must exist before the rename. A failure here returns while the entry is still
  // untouched.
  if (auto r = fs_.MakeDirs(base::path::Dir(target), 0755); !r) return r;
  // Only the last element can change, so the folders just made still fit the new name.
  target = freeName(target);

  auto moved = fs_.Rename(entry, target);
  if (moved) return {};
  // Lstat looks at the entry itself. Following a link here would copy what it points to and then
  // delete the link.
  auto info = fs_.Lstat(entry);
  if (!info || platform::IsReparsePoint(*info) || info->kind != platform::FileKind::kRegular) {
    return moved;
  }
  // copyFileExcl has already cleared its partial target, and the caller gets the rename's failure
  // as the first cause.
  if (auto copied = copyFile(fs_, entry, target); !copied) return moved;
  // The source goes only after the copy is written and closed, so one complete file exists at
  // every moment.
  auto removed = fs_.RemoveFile(entry);
  // A file that cannot be deleted (held open by the game) was not moved: its copy goes again,
  // so that the trash holds only what really left the livery folder.
  if (!removed) static_cast<void>(fs_.RemoveFile(target));
  return removed;
}

void Trash::Prune() {
  auto entries = fs_.ReadDir(dir_);
  if (!entries) return;
  const auto now = now_();
  for (const platform::DirEntry& e : *entries) {
    const auto midnight = parseDayName(e.name);
    // The test for a date comes first, as the subtraction needs a value. A day dated in the future
    // gives a negative age and stays.
    if (!midnight || now - *midnight <= kKeepTrash) continue;
    static_cast<void>(platform::RemoveAll(fs_, base::path::Join(dir_, e.name)));
  }
}

Result<> Trash::Empty() {
  auto entries = fs_.ReadDir(dir_);
  // A trash folder that was never created counts as emptied; any other read failure is reported.
  if (!entries) return IsNotFound(entries.error()) ? Result<>{} : Fail(entries.error());
  Result<> first;
  for (const platform::DirEntry& e : *entries) {
    if (!parseDayName(e.name)) continue;
    // `first` tests true while it holds success, so only the first failure is stored and the loop
    // goes on.
    if (auto r = platform::RemoveAll(fs_, base::path::Join(dir_, e.name)); !r && first) first = r;
  }
  return first;
}

// The name must be a date and also appear in the listing. A plain file named by a date is refused
// here, although Prune and Empty remove one.
std::optional<std::string> Trash::DayFolder(const std::string& day) const {
  if (!parseDayName(day)) return std::nullopt;
  auto entries = fs_.ReadDir(dir_);
  if (!entries) return std::nullopt;
  for (const platform::DirEntry& e : *entries) {
    if (e.name == day && e.info.kind == platform::FileKind::kDirectory) {
      return base::path::Join(dir_, e.name);
    }
  }
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> parseDayName(const std::string& name) {
  // Fixing the length at 10 keeps every index used below in range.
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  // Start and length of year, month and day: "2025-03-07" gives 2025, 3 and 7.
  const std::array<std::pair<std::size_t, std::size_t>, 3> fields{{{0, 4}, {5, 2}, {8, 2}}};
  for (std::size_t f = 0; f < fields.size(); ++f) {
    for (std::size_t i = fields[f].first; i < fields[f].first + fields[f].second; ++i) {
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      parts[f] = parts[f] * 10 + (name[i] - '0');
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year(parts[0]),
                                        std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  // Digits alone are not enough: this turns away month 13 or 30 February.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// The source is opened first, so a missing source creates no target. When CreateExclusive fails,
// nothing is removed, because a file already there is not this copy's own.
Result<> copyFileExcl(platform::FileSystem& fs, const std::string& source,
                      const std::string& target) {
  auto in = fs.OpenRead(source);
  if (!in) return Fail(in.error());
  auto out = fs.CreateExclusive(target, 0644);
  if (!out) return Fail(out.error());
  // Read and write failures leave through one result, so the cleanup below is written once.
  auto copy = [&]() -> Result<> {
    std::string buf(kCopyBlock, '\0');
    for (;;) {
      auto n = (*in)->Read(buf.data(), buf.size());
      if (!n) return Fail(n.error());
      if (*n == 0) return {};
      if (auto w = (*out)->Write(std::string_view(buf.data(), *n)); !w) return w;
    }
  };
  if (auto r = copy(); !r) {
    // The writer is let go before the deletion, since Windows can refuse to delete a file that is
    // still open.
    out->reset();
    static_cast<void>(fs.RemoveFile(target));
    return r;
  }
  if (auto closed = (*out)->Close(); !closed) {
    // The system may only tell at closing that the bytes did not fit.
    static_cast<void>(fs.RemoveFile(target));
    return closed;
  }
  return {};
}

Result<> copyFile(platform::FileSystem& fs, const std::string& source, const std::string& target) {
  if (auto r = fs.MakeDirs(base::path::Dir(target), 0755); !r) return r;
  return copyFileExcl(fs, source, target);
}

}  // namespace crv::sync
