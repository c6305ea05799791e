// Lists the content files of a local livery folder the way agents do when they publish one, so
// that a version published from a folder here has the manifest hash an agent computes for the
// same folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace crv::devservice {

struct LocalFile {
  std::string path;                // relative, "/" separated, letter case as on disk
  std::filesystem::path location;  // where to read it
  std::int64_t size = 0;
};

// Walks `folder` depth-first. Left out: entries named (in any letter case) ".crv.json",
// ".crv-tmp", "thumbs.db" or "desktop.ini"; entries whose name begins with ".crv" (case
// sensitive), with sub-folders skipped whole; files whose name ends in ".tmp" (case
// sensitive). Links count as files. The result is sorted by path in byte order. Any failure of
// the walk fails the whole listing.
std::expected<std::vector<LocalFile>, std::string> ListLiveryFolder(
    const std::filesystem::path& folder);

}  // namespace crv::devservice
