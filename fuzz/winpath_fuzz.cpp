// The Windows path rules, pure functions over any text: normalising twice changes nothing,
// the folder key does not depend on how a path is written, and a livery folder path built from
// names that pass the name check stays inside its root's Liveries folder.

#include "base/winpath.h"
#include "dcs/names.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace crv;
  namespace wp = base::winpath;
  const std::string_view text = fuzz::Text(data, size);
  // Up to three parts separated by NUL bytes: a folder, and two names or a relative path.
  std::string_view parts[3];
  std::size_t n = 0, start = 0;
  for (std::size_t i = 0; i <= text.size() && n < 3; ++i) {
    if (i == text.size() || text[i] == '\0') {
      parts[n++] = text.substr(start, i - start);
      start = i + 1;
    }
  }
  const std::string_view path = parts[0];

  const std::string clean = wp::Clean(path);
  fuzz::Check(wp::Clean(clean) == clean, "Clean is idempotent");
  fuzz::Check(!clean.empty(), "Clean never gives an empty path");
  fuzz::Check(wp::VolumeNameLength(path) <= path.size(), "the volume lies inside the path");
  fuzz::Check(wp::IsAbs(clean) == wp::IsAbs(path), "cleaning keeps a path absolute or relative");
  const std::string key = wp::DirKey(path);
  fuzz::Check(wp::DirKey(clean) == key, "the key does not depend on how the path is written");
  fuzz::Check(wp::DirKey(key) == key, "a key is its own key");

  const std::string joined = wp::Join({path, parts[1]});
  fuzz::Check(joined.empty() || wp::Clean(joined) == joined, "a joined path is clean");

  // A livery folder inside an absolute root: names that pass the check never leave it.
  if (wp::IsAbs(path) && dcs::ValidName(parts[1]) && dcs::ValidName(parts[2])) {
    const std::string liveries = wp::Join({path, "Liveries"});
    const std::string livery = wp::Join({liveries, parts[1], parts[2]});
    const std::string inside = wp::DirKey(liveries) + "\\";
    fuzz::Check(wp::DirKey(livery).starts_with(inside),
                "a livery folder stays inside its root's Liveries folder");
  }
  return 0;
}
