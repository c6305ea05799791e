/*
 * Reduces a list of entries to one hash by writing its sorted (path, hash) pairs as JSON text and
 * taking the SHA-256 of that, so list order, sizes and times do not affect it.
 */
#include "manifest/manifest.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "dcs/names.h"
#include "platform/sha256.h"

namespace crv::manifest {

std::string hashText(const std::vector<File>& files) {
  // Views into the strings of `files`, so sorting copies no text and leaves the caller's list in
  // its own order.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(files.size());
  for (const File& f : files) pairs.emplace_back(f.Path, f.Hash);
  std::sort(pairs.begin(), pairs.end());
  std::string text = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.push_back('[');
    base::AppendJsonString(text, pairs[i].first, base::JsonEscape::kMinimal);
    text.push_back(',');
    base::AppendJsonString(text, pairs[i].second, base::JsonEscape::kMinimal);
    text.push_back(']');
  }
  text.push_back(']');
  return text;
}

std::string Hash(const std::vector<File>& files) { return platform::Sha256Hex(hashText(files)); }

std::string Manifest::Hash() const { return manifest::Hash(Files); }

bool HasDescription(const Manifest& m) {
  return std::any_of(m.Files.begin(), m.Files.end(),
                     [](const File& f) { return dcs::IsDescriptionName(f.Path); });
}

}  // namespace crv::manifest
