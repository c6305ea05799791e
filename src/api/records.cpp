#include "api/records.h"

#include <limits>

namespace crv::api {
namespace {

using base::Json;
using base::JsonObjectReader;

crv::Error TypeError(const std::string& where, std::string_view key, const Json& v,
                     std::string_view wanted) {
  return crv::Error(where + ": " + std::string(key) + ": expected " + std::string(wanted) +
                    ", got " + std::string(base::JsonTypeName(v)));
}

// Success with false for null (the record stays as it is), a failure for anything but an
// object.
Result<bool> IsObject(const Json& j, const std::string& where) {
  if (j.is_null()) return false;
  if (!j.is_object()) {
    return Fail(where + ": expected an object, got " + std::string(base::JsonTypeName(j)));
  }
  return true;
}

bool AsInt(const Json& v, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return true;
  }
  return false;
}

Result<> OptionalInt(const JsonObjectReader& in, std::string_view key,
                     std::optional<std::int64_t>& out) {
  if (in.Find(key) == nullptr) return {};
  std::int64_t v = 0;
  if (auto r = in.Int(key, v); !r) return r;
  out = v;
  return {};
}

Result<> OptionalString(const JsonObjectReader& in, std::string_view key,
                        std::optional<std::string>& out) {
  if (in.Find(key) == nullptr) return {};
  std::string v;
  if (auto r = in.String(key, v); !r) return r;
  out = std::move(v);
  return {};
}

// A list of records; a null element reads as a record at its zero values.
template <class T>
Result<> RecordList(const JsonObjectReader& in, std::string_view key, std::vector<T>& out) {
  const Json* v = in.Find(key);
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(TypeError(in.where(), key, *v, "a list"));
  std::vector<T> list;
  list.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    T item{};
    const std::string where = in.where() + "." + std::string(key) + "[" + std::to_string(i) + "]";
    if (auto r = FromJson((*v)[i], item, where); !r) return r;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return {};
}

// A list of integers; a null element reads as 0.
Result<> IntList(const Json& v, const std::string& where, std::string_view key,
                 std::vector<std::int64_t>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return Fail(TypeError(where, key, v, "a list of integers"));
  std::vector<std::int64_t> list;
  for (const Json& e : v) {
    std::int64_t n = 0;
    if (!e.is_null() && !AsInt(e, n)) return Fail(TypeError(where, key, e, "a 64-bit integer"));
    list.push_back(n);
  }
  out = std::move(list);
  return {};
}

Result<> All(std::initializer_list<Result<>> results) {
  for (const auto& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace

Result<> FromJson(const Json& j, LinkStart& out, const std::string& where) {
  auto is = IsObject(j, where);
  if (!is || !*is) return is ? Result<>{} : Fail(is.error());
  const JsonObjectReader in(j, where);
  return All({in.String("code", out.Code), in.String("link_url", out.LinkURL),
              in.Int("expires_in", out.ExpiresIn)});
}

Result<> FromJson(const Json& j, LinkResult& out, const std::string& where) {
  auto is = IsObject(j, where);
  if (!is || !*is) return is ? Result<>{} : Fail(is.error());
  const JsonObjectReader in(j, where);
  return All({in.String("status", out.Status), in.Int("device_id", out.DeviceID),
              in.String("user_name", out.UserName)});
}

Result<> FromJson(const Json& j, Hello& out, const std::string& where) {
  auto is = IsObject(j, where);
  if (!is || !*is) return is ? Result<>{} : Fail(is.error());
  const JsonObjectReader in(j, where);
  return All({in.Bool("ok", out.OK), in.String("user_name", out.UserName),
              in.Int("device_id", out.DeviceID), in.String("latest_agent", out.LatestAgent)});
}

Result<> FromJson(const Json& j, SyncResponse& out, const std::string& where) {
  auto is = IsObject(j, where);
  if (!is || !*is) return is ? Result<>{} : Fail(is.error());
  const JsonObjectReader in(j, where);
  return All({RecordList(in, "pools", out.Pools), in.String("latest_agent", out.LatestAgent)});
}

Result<> FromJson(const Json& j, SyncPool& out, const std::string& where) {
  auto is = IsObject(j, where);
  if (!is || !*is) return is ? Result<>{} : Fail(is.error());
  const JsonObjectReader in(j, where);
  return All({in.Int("pool_id", out.PoolID), in.String("pool_name", out.PoolName),
              in.Int("member_id", out.MemberID), in.String("role", out.Role),
              RecordList(in, "liveries", out.Liveries),
              RecordList(in, "exclusions", out.Exclusions)});
}

Result<> FromJson(const Json& j, SyncLivery& out, const std::string& where) {
  auto is = IsObject(j, where);
  if (!is || !*is) return is ? Result<>{} : Fail(is.error());
  const JsonObjectReader in(j, where);
  return All({in.Int("id", out.ID), in.String("aircraft_folder", out.Aircraft),
              in.String("livery_name", out.Name), in.String("status", out.Status),
              in.Bool("owned_by_me", out.OwnedByMe), in.Int("version_id", out.VersionID),
              in.Int("version_no", out.VersionNo), in.String("manifest_hash", out.ManifestHash),
              in.Int("total_bytes", out.TotalBytes), in.Int("file_count", out.FileCount),
              in.String("my_state", out.MyState),
              OptionalInt(in, "my_installed_version_id", out.MyInstalledVersionID)});
}

Result<> FromJson(const Json& j, SyncExclusion& out, const std::string& where) {
  auto is = IsObject(j, where);
  if (!is || !*is) return is ? Result<>{} : Fail(is.error());
  const JsonObjectReader in(j, where);
  return All({OptionalString(in, "aircraft_folder", out.Aircraft),
              OptionalInt(in, "livery_id", out.LiveryID)});
}

Result<> FromJson(const Json& j, VersionFile& out, const std::string& where) {
  auto is = IsObject(j, where);
  if (!is || !*is) return is ? Result<>{} : Fail(is.error());
  const JsonObjectReader in(j, where);
  return All({in.String("path", out.Path), in.String("hash", out.Hash), in.Int("size", out.Size)});
}

Result<> FromJson(const Json& j, VersionFileList& out, const std::string& where) {
  auto is = IsObject(j, where);
  if (!is || !*is) return is ? Result<>{} : Fail(is.error());
  const JsonObjectReader in(j, where);
  return RecordList(in, "files", out.Files);
}

Result<> FromJson(const Json& j, NeededBlob& out, const std::string& where) {
  auto is = IsObject(j, where);
  if (!is || !*is) return is ? Result<>{} : Fail(is.error());
  const JsonObjectReader in(j, where);
  return All({in.String("hash", out.Hash), in.Int("size", out.Size)});
}

Result<> FromJson(const Json& j, UploadOpen& out, const std::string& where) {
  auto is = IsObject(j, where);
  if (!is || !*is) return is ? Result<>{} : Fail(is.error());
  const JsonObjectReader in(j, where);
  return All({in.String("session_id", out.SessionID), in.Int("livery_id", out.LiveryID),
              RecordList(in, "needed", out.Needed), in.Int("chunk_size", out.ChunkSize)});
}

Result<> FromJson(const Json& j, UploadStatus& out, const std::string& where) {
  auto is = IsObject(j, where);
  if (!is || !*is) return is ? Result<>{} : Fail(is.error());
  const JsonObjectReader in(j, where);
  if (auto r = All({in.String("session_id", out.SessionID), in.String("state", out.State),
                    in.StringList("needed", out.Needed), in.StringList("complete", out.Complete),
                    in.Int("chunk_size", out.ChunkSize)});
      !r) {
    return r;
  }
  const Json* chunks = in.Find("received_chunks");
  if (chunks == nullptr) return {};
  if (!chunks->is_object()) {
    return Fail(TypeError(where, "received_chunks", *chunks, "an object"));
  }
  std::map<std::string, std::vector<std::int64_t>> received;
  for (const auto& [hash, list] : chunks->items()) {
    if (auto r = IntList(list, where + ".received_chunks", hash, received[hash]); !r) return r;
  }
  out.ReceivedChunks = std::move(received);
  return {};
}

Result<> FromJson(const Json& j, Commit& out, const std::string& where) {
  auto is = IsObject(j, where);
  if (!is || !*is) return is ? Result<>{} : Fail(is.error());
  const JsonObjectReader in(j, where);
  return All({in.Int("livery_id", out.LiveryID), in.Int("version_id", out.VersionID),
              in.Int("version_no", out.VersionNo)});
}

Json ToJson(const VersionFile& f) {
  return Json{{"path", f.Path}, {"hash", f.Hash}, {"size", f.Size}};
}

Json ToJson(const StateItem& item) {
  Json j{{"livery_id", item.LiveryID}, {"installed_version_id", nullptr}, {"state", item.State}};
  if (item.InstalledVersionID) j["installed_version_id"] = *item.InstalledVersionID;
  return j;
}

}  // namespace crv::api
