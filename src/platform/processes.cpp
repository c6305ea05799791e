#include "platform/processes.h"

namespace crv::platform {
namespace {

bool SameAsciiFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

bool RunsProgram(std::string_view command_name, std::string_view first_argument,
                 std::string_view program) {
  if (program.empty()) return false;
  if (SameAsciiFolded(command_name, program)) return true;
  const std::size_t slash = first_argument.find_last_of("/\\");
  const std::string_view last =
      slash == std::string_view::npos ? first_argument : first_argument.substr(slash + 1);
  return SameAsciiFolded(last, program);
}

}  // namespace crv::platform
