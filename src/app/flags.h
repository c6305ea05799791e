#pragma once

// The command line: five flags, each written as -name or --name; a text flag takes its value
// after "=" or as the next word; a switch is on when named. Words after the flags are ignored.

#include <string>
#include <vector>

namespace crv::app {

struct Flags {
  std::string server;
  bool console = false;
  bool version = false;
  bool install = false;
  bool uninstall = false;
};

struct ParseOutcome {
  enum Kind { kRun, kHelp, kError };
  Kind kind = kRun;
  Flags flags;
  std::string complaint;  // for kError: what was wrong, e.g. "flag provided but not defined: -x"
};

ParseOutcome ParseFlags(const std::vector<std::string>& args);

// The usage listing: every flag with its default and help text, one line end at the end.
std::string Usage();

}  // namespace crv::app
