#pragma once

// The marker file ".crv.json" the agent keeps in every livery folder it installed or adopted:
// how it recognises its own folders later and how an install in progress is flagged.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/fs.h"

namespace crv::dcs {

inline constexpr char kMarkerFile[] = ".crv.json";
// Every entry the agent places in a livery folder begins with this; such entries never count
// as livery content. Compared byte for byte, so letter case counts.
inline constexpr char kAgentPrefix[] = ".crv";

struct Marker {
  std::int64_t PoolID = 0;
  std::int64_t LiveryID = 0;   // never 0 in a valid marker
  std::int64_t VersionID = 0;  // 0 while an install is in progress
  std::string ManifestHash;    // empty while an install is in progress
  std::string Agent;           // version of the agent that wrote the marker
  friend bool operator==(const Marker&, const Marker&) = default;
};

// The file's bytes: the five keys in order, two-space indent, no line end after the brace.
std::string EncodeMarker(const Marker& m);

// The marker of the livery folder `dir`; none when the file is missing, unreadable, not a
// JSON object of the right shape, or its livery_id is 0. Keys match in any letter case;
// unknown keys are ignored.
std::optional<Marker> ReadMarker(const std::string& dir, platform::FileSystem& fs);

// Writes the marker into `dir` atomically: the bytes go to ".crv.json.tmp" (an ordinary
// read-write file), which then replaces ".crv.json". On failure the previous marker (or none)
// stays; a leftover temporary file carries the agent prefix and does no harm.
Result<> WriteMarker(const std::string& dir, std::int64_t pool_id, std::int64_t livery_id,
                     std::int64_t version_id, const std::string& manifest_hash,
                     const std::string& agent_version, platform::FileSystem& fs);

}  // namespace crv::dcs
