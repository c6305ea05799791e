// The manifest hash: one SHA-256 over the (path, content hash) pairs of a livery version, the
// value agents compare against their local folders. It must match the agent's computation byte
// for byte, so the text it hashes is written here by hand rather than by a JSON library, whose
// escaping rules differ.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crv::devservice {

// One file of a livery version as it travels on the wire.
struct VersionFile {
  std::string path;  // relative, "/" separated
  std::string hash;  // SHA-256 of the content, lower-case hex
  std::int64_t size = 0;

  friend bool operator==(const VersionFile&, const VersionFile&) = default;
};

// Appends `text` as a JSON string: quotation mark and backslash escaped with a backslash,
// \b \t \n \f \r for those controls, \u00xx (lower-case hex) for the other controls below
// U+0020, \u2028 and \u2029 for the two line separators, every other byte unchanged.
void AppendManifestString(std::string& out, std::string_view text);

// The compact JSON array of [path, hash] pairs, sorted by path then hash in byte order.
std::string ManifestText(const std::vector<VersionFile>& files);

// SHA-256 of ManifestText, lower-case hex.
std::string ManifestHash(const std::vector<VersionFile>& files);

}  // namespace crv::devservice
