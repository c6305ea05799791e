/*
 * Turns a folder tree into a flat list of files, sorted by relative path. ListLiveryFolder checks
 * the root, then hands one vector to Walk, which calls itself for sub-folders and appends to that
 * vector. The first error passes up through every level, and the partly filled list is dropped.
 */
#include "folder_manifest.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "encoding.h"

namespace crv::devservice {

namespace fs = std::filesystem;

namespace {

bool IsIgnoredName(std::string_view name) {
  // Entries must be lower case, since the name is lowered before the comparison.
  static constexpr std::array<std::string_view, 4> kIgnored = {".crv.json", ".crv-tmp",
                                                               "thumbs.db", "desktop.ini"};
  std::string lower = AsciiLower(name);
  return std::find(kIgnored.begin(), kIgnored.end(), lower) != kIgnored.end();
}

std::expected<void, std::string> Walk(const fs::path& dir, const std::string& prefix,
                                      std::vector<LocalFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("cannot list " + dir.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    // Does not follow links, so a linked folder is never entered and a link cycle cannot cause
    // endless recursion.
    fs::file_status own = entry.symlink_status(ec);
    if (ec) return std::unexpected("cannot examine " + entry.path().string() + ": " + ec.message());
    if (IsIgnoredName(name) || name.starts_with(".crv")) continue;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (fs::is_directory(own)) {
      if (auto r = Walk(entry.path(), rel, out); !r) return r;
      continue;
    }
    // Tested after the folder branch, so a folder named x.tmp is still walked.
    if (name.ends_with(".tmp")) continue;
    auto size = fs::file_size(entry.path(), ec);
    if (ec) return std::unexpected("cannot examine " + entry.path().string() + ": " + ec.message());
    out.push_back({rel, entry.path(), static_cast<std::int64_t>(size)});
  }
  // A failed increment yields the end iterator, so only this check tells an error from a finished
  // listing.
  if (ec) return std::unexpected("cannot list " + dir.string() + ": " + ec.message());
  return {};
}

}  // namespace

std::expected<std::vector<LocalFile>, std::string> ListLiveryFolder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected("not a folder: " + folder.string());
  std::vector<LocalFile> files;
  if (auto r = Walk(folder, "", files); !r) return std::unexpected(r.error());
  std::sort(files.begin(), files.end(),
            [](const LocalFile& a, const LocalFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace crv::devservice
