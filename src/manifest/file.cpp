/*
 * Converts manifest entries and the file cache to and from JSON. Both directions go through the
 * single-entry functions, which the cache functions call for each member. Modification times
 * outside the writable range are left out on writing, and an absent or zero time is read back as
 * unset.
 */
#include "manifest/file.h"

#include <chrono>

namespace crv::manifest {
namespace {

constexpr std::int64_t UnixNanosAtNewYear(int year) {
  using namespace std::chrono;
  const sys_days day{std::chrono::year{year} / January / 1};
  return duration_cast<nanoseconds>(day.time_since_epoch()).count();
}

// Signed 64-bit nanoseconds reach from 1677 into 2262, so 1679 to 2261 are whole years well
// inside; the upper bound is exclusive.
constexpr std::int64_t kFirstWritable = UnixNanosAtNewYear(1679);
constexpr std::int64_t kPastLastWritable = UnixNanosAtNewYear(2262);

}  // namespace

bool WritableModTime(std::int64_t unix_nanos) {
  return unix_nanos != 0 && unix_nanos >= kFirstWritable && unix_nanos < kPastLastWritable;
}

void WriteEntry(base::JsonWriter& out, const File& f) {
  out.BeginObject().Key("path").String(f.Path).Key("hash").String(f.Hash).Key("size").Int(f.Size);
  if (f.ModTime && WritableModTime(*f.ModTime)) out.Key("mtime").Int(*f.ModTime);
  out.EndObject();
}

Result<File> UnmarshalJSON(const base::Json& j) {
  File f;
  // Null gives an empty entry, not an error.
  if (j.is_null()) return f;
  if (!j.is_object()) {
    return Fail("file entry: expected an object, got " + std::string(base::JsonTypeName(j)));
  }
  const base::JsonObjectReader in(j, "file entry");
  std::int64_t mtime = 0;
  // All four reads run before the loop starts, and the first failure in this order is reported.
  for (auto r : {in.String("path", f.Path), in.String("hash", f.Hash), in.Int("size", f.Size),
                 in.Int("mtime", mtime)}) {
    if (!r) return Fail(r.error());
  }
  if (mtime != 0) f.ModTime = mtime;
  return f;
}

void WriteCache(base::JsonWriter& out, const Cache& cache) {
  out.BeginObject();
  for (const auto& [path, file] : cache) WriteEntry(out.Key(path), file);
  out.EndObject();
}

Result<Cache> UnmarshalCache(const base::Json& j) {
  if (!j.is_object()) {
    return Fail("file cache: expected an object, got " + std::string(base::JsonTypeName(j)));
  }
  Cache cache;
  for (const auto& [path, value] : j.items()) {
    auto f = UnmarshalJSON(value);
    // Wrapping adds the path, so the message names the bad member.
    if (!f) return Fail(f.error().Wrap("file cache: " + path));
    // Written caches are in key order, so the hint makes each insertion constant time.
    cache.insert_or_assign(cache.end(), path, std::move(*f));
  }
  return cache;
}

}  // namespace crv::manifest
