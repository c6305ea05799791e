/*
 * Turns the argument words into a ParseOutcome in one pass from left to right and prints the usage
 * listing. The first help flag or error ends the pass, and so does the first word that is no flag.
 * The table feeds only the listing; the parser knows the names through SwitchField and its own
 * branches, so a new flag has to be added in both places.
 */
#include "app/flags.h"

#include <array>
#include <string_view>

#include "base/quote.h"

namespace crv::app {
namespace {

struct FlagDef {
  const char* name;
  bool is_switch;
  const char* help;
};

// In the order of definition, which is also the order of the usage listing.
constexpr std::array<FlagDef, 5> kFlags = {{
    {"server", false, "CRV server URL (saved to config)"},
    {"console", true, "run without the tray icon (foreground)"},
    {"version", true, "print version and exit"},
    {"install", true, "copy to LOCALAPPDATA/Corvane/CRV, start at logon, then run"},
    {"uninstall", true, "remove the start-at-logon entry and exit"},
}};

// The pointer leads into `f`, so the caller sets the switch through it; null means the name is no
// switch.
bool* SwitchField(Flags& f, std::string_view name) {
  if (name == "console") return &f.console;
  if (name == "version") return &f.version;
  if (name == "install") return &f.install;
  if (name == "uninstall") return &f.uninstall;
  return nullptr;
}

// The usual boolean spellings a switch accepts after "=".
bool ParseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return out = false, true;
  }
  // `out` keeps its old value when no spelling matches.
  return false;
}

}  // namespace

std::string Usage() {
  std::string out = "Usage of crv-agent:\n";
  for (const FlagDef& f : kFlags) {
    out += "  -";
    out += f.name;
    if (!f.is_switch) out += " string";
    out += "\n    \t";
    out += f.help;
    out += "\n";
  }
  return out;
}

ParseOutcome ParseFlags(const std::vector<std::string>& args) {
  ParseOutcome result;
  auto error = [&](std::string complaint) {
    result.kind = ParseOutcome::kError;
    result.complaint = std::move(complaint);
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty word or a lone "-" counts as a non-flag word too.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag word ends the flags
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--" ends the flags
    }
    // At most two dashes are stripped, so "---x" arrives here as "-x" and is refused, as is "-=x",
    // which has no name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return error("bad flag syntax: " + std::string(arg));
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits, so "-server=a=b" gives the value "a=b".
    if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      result.kind = ParseOutcome::kHelp;
      return result;
    }
    if (name == "server") {
      if (!has_value) {
        if (i + 1 >= args.size()) return error("flag needs an argument: -server");
        // The next word is taken whatever it looks like: "-server -console" makes "-console" the
        // URL and leaves the switch off.
        value = args[++i];
      }
      result.flags.server = std::string(value);
      continue;
    }
    bool* field = SwitchField(result.flags, name);
    if (field == nullptr) return error("flag provided but not defined: -" + std::string(name));
    // A switch takes a value only after "=". In "-console false" the switch goes on and "false"
    // ends the flags.
    if (!has_value) {
      *field = true;
    } else if (!ParseBool(value, *field)) {
      return error("invalid boolean value " + base::Quote(value) + " for -" + std::string(name) +
                   ": parse error");
    }
  }
  return result;
}

}  // namespace crv::app
