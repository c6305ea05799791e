#include "manifest/file.h"

#include <chrono>

namespace crv::manifest {
namespace {

constexpr std::int64_t UnixNanosAtNewYear(int year) {
  using namespace std::chrono;
  const sys_days day{std::chrono::year{year} / January / 1};
  return duration_cast<nanoseconds>(day.time_since_epoch()).count();
}

constexpr std::int64_t kFirstWritable = UnixNanosAtNewYear(1679);
constexpr std::int64_t kPastLastWritable = UnixNanosAtNewYear(2262);

}  // namespace

bool WritableModTime(std::int64_t unix_nanos) {
  return unix_nanos != 0 && unix_nanos >= kFirstWritable && unix_nanos < kPastLastWritable;
}

base::Json MarshalJSON(const File& f) {
  base::Json j = base::Json::object();
  j["path"] = f.Path;
  j["hash"] = f.Hash;
  j["size"] = f.Size;
  if (f.ModTime && WritableModTime(*f.ModTime)) j["mtime"] = *f.ModTime;
  return j;
}

Result<File> UnmarshalJSON(const base::Json& j) {
  File f;
  if (j.is_null()) return f;
  if (!j.is_object()) {
    return Fail("file entry: expected an object, got " + std::string(base::JsonTypeName(j)));
  }
  const base::JsonObjectReader in(j, "file entry");
  std::int64_t mtime = 0;
  for (auto r : {in.String("path", f.Path), in.String("hash", f.Hash), in.Int("size", f.Size),
                 in.Int("mtime", mtime)}) {
    if (!r) return Fail(r.error());
  }
  if (mtime != 0) f.ModTime = mtime;
  return f;
}

base::Json MarshalCache(const Cache& cache) {
  base::Json j = base::Json::object();
  // The object's own insertion looks through all members for the key first, which makes
  // building it quadratic in the number of entries. The cache's keys are unique and already in
  // order, so they are appended to the member list directly.
  auto& members = static_cast<base::Json::object_t::Container&>(j.get_ref<base::Json::object_t&>());
  members.reserve(cache.size());
  for (const auto& [path, file] : cache) members.emplace_back(path, MarshalJSON(file));
  return j;
}

Result<Cache> UnmarshalCache(const base::Json& j) {
  if (!j.is_object()) {
    return Fail("file cache: expected an object, got " + std::string(base::JsonTypeName(j)));
  }
  Cache cache;
  for (const auto& [path, value] : j.items()) {
    auto f = UnmarshalJSON(value);
    if (!f) return Fail(f.error().Wrap("file cache: " + path));
    // Written caches are in key order, so the hint makes each insertion constant time.
    cache.insert_or_assign(cache.end(), path, std::move(*f));
  }
  return cache;
}

}  // namespace crv::manifest
