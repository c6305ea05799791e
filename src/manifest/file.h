#pragma once

// One manifest entry and the file cache kept in the state file, with their JSON form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/json_writer.h"

namespace crv::manifest {

struct File {
  std::string Path;  // relative to the livery folder, "/" between elements, case as on disk
  std::string Hash;  // SHA-256 of the content, 64 lower-case hexadecimal characters
  std::int64_t Size = 0;
  // The modification time seen when the entry was made, in nanoseconds since 1970-01-01 UTC;
  // none when unset. Not part of the manifest hash and not sent to the service.
  std::optional<std::int64_t> ModTime;
  friend bool operator==(const File&, const File&) = default;
};

// Entries by relative path (exactly as in File::Path), in ascending byte order of the paths.
// Builds add and replace entries and never remove any.
using Cache = std::map<std::string, File>;

// Whether a modification time can be written in the JSON form: its year (UTC) lies between
// 1679 and 2261 inclusive and it is not 0.
bool WritableModTime(std::int64_t unix_nanos);

// Writes the JSON form: {"path", "hash", "size", "mtime"} in that order; "mtime" only when
// ModTime is set and WritableModTime holds.
void WriteEntry(base::JsonWriter& out, const File& f);
// Reads the JSON form leniently (keys in any letter case, unknown keys ignored). A missing or
// zero "mtime" gives an unset ModTime. Fails on a value of the wrong type.
Result<File> UnmarshalJSON(const base::Json& j);

// Writes a cache as one JSON object, its members in ascending byte order of the paths.
void WriteCache(base::JsonWriter& out, const Cache& cache);
// Reads that object; a null member gives an empty entry. Fails when `j` is not an object or a
// member cannot be read.
Result<Cache> UnmarshalCache(const base::Json& j);

}  // namespace crv::manifest
