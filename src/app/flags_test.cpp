/*
 * Checks the parser by a table of whole command lines, each with the outcome, flags and complaint
 * it must give, and the usage listing by the texts it must contain.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace crv::app {
namespace {

TEST(FlagsTest, Parsing) {
  const struct {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string server;
    bool console, version, install, uninstall;
    std::string complaint;
  } cases[] = {
      {{}, ParseOutcome::kRun, "", false, false, false, false, ""},
      {{"-version"}, ParseOutcome::kRun, "", false, true, false, false, ""},
      {{"--version", "--uninstall"}, ParseOutcome::kRun, "", false, true, false, true, ""},
      {{"-server=https://x"}, ParseOutcome::kRun, "https://x", false, false, false, false, ""},
      {{"--server", "https://y", "-console"}, ParseOutcome::kRun, "https://y", true, false, false, false, ""},
      {{"-console", "extra", "-bogus"}, ParseOutcome::kRun, "", true, false, false, false, ""},
      {{"-install", "--", "-bogus"}, ParseOutcome::kRun, "", false, false, true, false, ""},
      {{"-console=false", "-install=1"}, ParseOutcome::kRun, "", false, false, true, false, ""},
      {{"-h"}, ParseOutcome::kHelp, "", false, false, false, false, ""},
      {{"--help", "-bogus"}, ParseOutcome::kHelp, "", false, false, false, false, ""},
      {{"-server"}, ParseOutcome::kError, "", false, false, false, false, "flag needs an argument: -server"},
      {{"-bogus"}, ParseOutcome::kError, "", false, false, false, false, "flag provided but not defined: -bogus"},
      {{"-console=maybe"}, ParseOutcome::kError, "", false, false, false, false,
       "invalid boolean value \"maybe\" for -console: parse error"},
      {{"---x"}, ParseOutcome::kError, "", false, false, false, false, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    std::string trace;
    // The joined words name the failing row in the test output.
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    const ParseOutcome got = ParseFlags(c.args);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.complaint, c.complaint);
    // The flags are compared for kRun only; after help or an error they may hold whatever was
    // parsed before the stop. The complaint is checked for each row and must be empty unless the
    // kind is kError.
    if (c.kind != ParseOutcome::kRun) continue;
    EXPECT_EQ(got.flags.server, c.server);
    EXPECT_EQ(got.flags.console, c.console);
    EXPECT_EQ(got.flags.version, c.version);
    EXPECT_EQ(got.flags.install, c.install);
    EXPECT_EQ(got.flags.uninstall, c.uninstall);
  }
}

// The texts are searched for one by one anywhere in the listing, so its order and spacing are not
// checked. "-server string" also shows that a flag with a value is marked as such. A changed help
// text in the flag table has to be changed here too.
TEST(FlagsTest, UsageListsEveryFlagWithItsHelpText) {
  const std::string usage = Usage();
  for (const char* text : {"-server string", "CRV server URL (saved to config)", "-console",
                           "run without the tray icon (foreground)", "-version",
                           "print version and exit", "-install",
                           "copy to LOCALAPPDATA/Corvane/CRV, start at logon, then run",
                           "-uninstall", "remove the start-at-logon entry and exit"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace crv::app
