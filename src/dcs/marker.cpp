/*
 * Turns a Marker into JSON text and back, and stores it through the atomic file helper.
 * EncodeMarker and ReadMarker spell the same five keys separately, so a key renamed in one must be
 * renamed in the other. ReadMarker turns each failure into an empty result.
 */
#include "dcs/marker.h"

#include "base/json.h"
#include "base/path.h"

namespace crv::dcs {
namespace {

constexpr int kMarkerMode = 0644;

}  // namespace

std::string EncodeMarker(const Marker& m) {
  base::Json j = base::Json::object();
  j["pool_id"] = m.PoolID;
  j["livery_id"] = m.LiveryID;
  j["version_id"] = m.VersionID;
  j["manifest_hash"] = m.ManifestHash;
  j["agent"] = m.Agent;
  return base::WriteJson(j, 2, base::JsonEscape::kHtmlSafe);
}

std::optional<Marker> ReadMarker(const std::string& dir, platform::FileSystem& fs) {
  auto bytes = fs.ReadFile(base::path::Join(dir, kMarkerFile));
  if (!bytes) return std::nullopt;
  auto json = base::ParseJson(*bytes);
  if (!json || !json->is_object()) return std::nullopt;
  const base::JsonObjectReader in(*json, kMarkerFile);
  Marker m;
  // An absent key keeps the member's default, so {"livery_id": 8} reads as pool 0, version 0; a
  // value of the wrong type rejects the whole marker.
  for (auto r : {in.Int("pool_id", m.PoolID), in.Int("livery_id", m.LiveryID),
                 in.Int("version_id", m.VersionID), in.String("manifest_hash", m.ManifestHash),
                 in.String("agent", m.Agent)}) {
    if (!r) return std::nullopt;
  }
  if (m.LiveryID == 0) return std::nullopt;
  return m;
}

Result<> WriteMarker(const std::string& dir, std::int64_t pool_id, std::int64_t livery_id,
                     std::int64_t version_id, const std::string& manifest_hash,
                     const std::string& agent_version, platform::FileSystem& fs) {
  // Filled by position: swapping two of the ids would still compile.
  const Marker m{pool_id, livery_id, version_id, manifest_hash, agent_version};
  // WriteFileAtomic writes to the marker's name plus ".tmp": ".crv.json.tmp".
  return platform::WriteFileAtomic(fs, base::path::Join(dir, kMarkerFile), EncodeMarker(m),
                                   kMarkerMode);
}

}  // namespace crv::dcs
