/*
 * Decides from two names read off a process whether it runs a given program.
 */
#include "platform/processes.h"

#include "base/unicode.h"

namespace crv::platform {
namespace {

bool SameAsciiFolded(std::string_view a, std::string_view b) {
  return base::LowerAscii(a) == base::LowerAscii(b);
}

}  // namespace

bool RunsProgram(std::string_view command_name, std::string_view first_argument,
                 std::string_view program) {
  // An empty name would otherwise match a process whose command name reads as empty.
  if (program.empty()) return false;
  if (SameAsciiFolded(command_name, program)) return true;
  // Either separator counts: "Z:\games\DCS.exe" is cut to "DCS.exe".
  const std::size_t slash = first_argument.find_last_of("/\\");
  const std::string_view last =
      slash == std::string_view::npos ? first_argument : first_argument.substr(slash + 1);
  return SameAsciiFolded(last, program);
}

}  // namespace crv::platform
