#pragma once

// The lexical relative path from one folder to another, shared by the Windows and POSIX path
// rules. No file system access: both paths are normalised first and compared element by
// element.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace crv::base::detail {

// The rules a relative path is computed under.
struct RelRules {
  std::string (*Clean)(std::string_view path);
  std::size_t (*VolumeLength)(std::string_view path);  // 0 where there are no volumes
  char sep;
  bool fold_case;  // compare volumes and elements without regard to letter case
};

// The path that leads from `base` to `target`: "." when both name the same folder, starting
// with ".." elements when `target` lies outside `base`, the remaining elements in `target`'s
// spelling. None when the volumes differ, when only one of the two is absolute, or when
// `base` keeps ".." elements that `target` cannot climb past.
std::optional<std::string> Rel(std::string_view base, std::string_view target, const RelRules& rules);

}  // namespace crv::base::detail
