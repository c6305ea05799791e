/*
 * Computes a relative path from text alone. Both paths are cleaned, split into volume and rest,
 * and walked together until an element differs. What is left of the base becomes ".." elements,
 * and what is left of the target is appended as the target spells it.
 */
#include "base/relpath.h"

#include "base/unicode.h"

namespace crv::base::detail {
namespace {

// The exact comparison comes first even when folding, to spare equal words the two lowered copies.
bool SameWord(std::string_view a, std::string_view b, bool fold) {
  if (!fold) return a == b;
  return a == b || LowerUnicode(a) == LowerUnicode(b);
}

}  // namespace

std::optional<std::string> Rel(std::string_view base_path, std::string_view target_path,
                               const RelRules& rules) {
  // The lengths are measured on the raw paths but used to cut the cleaned ones, so Clean must not
  // change the length of a volume.
  const std::size_t base_vol_len = rules.VolumeLength(base_path);
  const std::size_t targ_vol_len = rules.VolumeLength(target_path);
  const std::string base_clean = rules.Clean(base_path);
  const std::string targ_clean = rules.Clean(target_path);
  if (SameWord(base_clean, targ_clean, rules.fold_case)) return ".";

  const std::string_view base_vol(base_clean.data(), base_vol_len);
  const std::string_view targ_vol(targ_clean.data(), targ_vol_len);
  std::string_view base = std::string_view(base_clean).substr(base_vol_len);
  std::string_view targ = std::string_view(targ_clean).substr(targ_vol_len);
  // A share alone is rooted even though its cleaned form has no separator after the volume.
  static constexpr char kSepText[2][2] = {{'\\', 0}, {'/', 0}};
  // A view needs storage that outlives it, so the separator comes from a static array.
  const std::string_view sep_text(kSepText[rules.sep == '/' ? 1 : 0], 1);
  if (base == ".") {
    // "." stands for no elements at all; kept as a name, it would add a ".." to the result.
    base = {};
  } else if (base.empty() && base_vol_len > 2) {
    base = sep_text;
  }
  if (targ == ".") {
    targ = {};
  } else if (targ.empty() && targ_vol_len > 2) {
    targ = sep_text;
  }
  const bool base_rooted = !base.empty() && base[0] == rules.sep;
  const bool targ_rooted = !targ.empty() && targ[0] == rules.sep;
  // Between different volumes, or between a rooted and an unrooted path, no chain of ".." leads
  // across.
  if (base_rooted != targ_rooted || !SameWord(base_vol, targ_vol, rules.fold_case)) {
    return std::nullopt;
  }

  // Find the first element where the two differ: base[b0, bi) and targ[t0, ti).
  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != rules.sep) ++bi;
    while (ti < tl && targ[ti] != rules.sep) ++ti;
    if (!SameWord(targ.substr(t0, ti - t0), base.substr(b0, bi - b0), rules.fold_case)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Cleaning leaves ".." only at the front, so checking the first differing element is enough. The
  // name of the folder below such a ".." is unknown, so there is no way back down.
  if (base.substr(b0, bi - b0) == "..") return std::nullopt;
  // The base is used up, so the target lies inside it: from "C:\\X" to "C:\\X\\a\\b" leaves
  // "a\\b".
  if (b0 == bl) return std::string(targ.substr(t0));

  // Elements of base are left: climb out of each before going down into target.
  std::string out = "..";
  // One ".." is already written, and each separator left in the base adds another. From
  // "C:\\X\\a\\b" to "C:\\X\\c" the rest "a\\b" has one separator, giving "..\\..", then "\\c".
  for (std::size_t i = b0; i < bl; ++i) {
    if (base[i] == rules.sep) {
      out.push_back(rules.sep);
      out += "..";
    }
  }
  // When the target is used up, it is an ancestor of the base and no separator may trail.
  if (t0 != tl) {
    out.push_back(rules.sep);
    out += targ.substr(t0);
  }
  return out;
}

}  // namespace crv::base::detail
