#pragma once

// What the trash holds, for the user who looks for a file the agent replaced: per day, every
// file with the livery it came from and the place it had there. Only reads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/fs.h"

namespace crv::sync {

struct TrashFile {
  std::string variant;   // the DCS folder's variant it came from
  std::string aircraft;
  std::string livery;
  std::string path;      // where it was: the livery folder joined with its place inside
  std::int64_t size = 0;
  std::chrono::system_clock::time_point time;  // its last modification
  base::Json ToJson() const;
};

struct TrashDay {
  std::string day;  // YYYY-MM-DD, the local date of the move
  std::int64_t bytes = 0;  // all of the day's files, listed or not
  std::vector<TrashFile> files;  // in path order
  std::int64_t more = 0;         // files of the day not listed
  base::Json ToJson() const;
};

struct TrashList {
  std::int64_t bytes = 0;
  std::vector<TrashDay> days;  // newest first
  base::Json ToJson() const;
};

// Gives the folder of the DCS folder with that variant name, or empty when none has it.
using RootOfVariant = std::function<std::string(const std::string& variant)>;

// The days of the trash at `dir` (folders named by a valid date) with their files, at most
// `listed` per day. A missing or unreadable trash is an empty one; an unreadable part of a day
// is left out. A file's original path is its DCS folder's Liveries folder joined with the
// aircraft, livery and place; for a variant no DCS folder has now, the variant stands in for
// the DCS folder.
TrashList listTrash(platform::FileSystem& fs, const std::string& dir, const RootOfVariant& root_of,
                    std::size_t listed = 200);

}  // namespace crv::sync
