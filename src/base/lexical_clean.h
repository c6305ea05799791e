#pragma once

// The element-by-element normalisation shared by the Windows and POSIX path rules.

#include <string>
#include <string_view>

namespace crv::base::detail {

// Cleans `rest` (the path after any volume part) with `sep` as the output separator;
// `is_sep` tells which input bytes are separators. Returns "" for an empty result (the caller
// decides what an empty path becomes).
std::string CleanElements(std::string_view rest, char sep, bool (*is_sep)(char));

}  // namespace crv::base::detail
