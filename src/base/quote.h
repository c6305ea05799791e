#pragma once

#include <string>
#include <string_view>

namespace crv::base {

// `s` in double quotes with backslash escapes, for messages that show a value exactly: '"' and
// '\' are escaped, \a \b \f \n \r \t \v are written short, other control and invisible
// characters as \xNN (below U+0080) or \uNNNN, bytes that are not UTF-8 as \xNN; every other
// character stays as it is.
std::string Quote(std::string_view s);

// `s` with the escapes of Quote except those of '"' and '\', and without the quotes around it:
// for text that must stay on one line (a log line) yet read as it is, Windows paths included.
// The result holds no line break nor any character that could end a line or hide one.
std::string EscapeInvisible(std::string_view s);

}  // namespace crv::base
