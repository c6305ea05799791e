/*
 * Turns a version's file list into one fixed text and hashes it with SHA-256. ManifestText sorts
 * and joins the entries, with AppendManifestString quoting each string. Since the hash covers this
 * text, any change to order, separators or escapes changes the hashes.
 */
#include "manifest_hash.h"

#include <algorithm>
#include <utility>

#include "sha256.h"

namespace crv::devservice {

void AppendManifestString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes from 0x80 up would be negative as signed char and pass the control-character test
    // below.
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      auto third = static_cast<unsigned char>(text[i + 2]);
      if (third == 0xA8 || third == 0xA9) {
        out += third == 0xA8 ? "\\u2028" : "\\u2029";
        // Together with the loop's own step this passes all three bytes.
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

std::string ManifestText(const std::vector<VersionFile>& files) {
  // These views point into the files, which must outlive them.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(files.size());
  for (const auto& f : files) pairs.emplace_back(f.path, f.hash);
  // string_view compares through char_traits<char>, which orders bytes as unsigned values.
  std::sort(pairs.begin(), pairs.end());
  // Two files give [["a","11"],["b","22"]] whatever their input order; an empty list gives [].
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('[');
    AppendManifestString(out, pairs[i].first);
    out.push_back(',');
    AppendManifestString(out, pairs[i].second);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

std::string ManifestHash(const std::vector<VersionFile>& files) {
  return Sha256Hex(ManifestText(files));
}

}  // namespace crv::devservice
