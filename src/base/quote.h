#pragma once

#include <string>
#include <string_view>

namespace crv::base {

// `s` in double quotes with backslash escapes, for messages that show a value exactly: '"' and
// '\' are escaped, \a \b \f \n \r \t \v are written short, other control and invisible
// characters as \xNN (below U+0080) or \uNNNN, bytes that are not UTF-8 as \xNN; every other
// character stays as it is.
std::string Quote(std::string_view s);

}  // namespace crv::base
