// The program a user downloads: started from Downloads it installs itself into the agent
// directory, registers the copy to start at logon and hands over to it; a later download stops
// the running copy and replaces it; -uninstall removes the entry and nothing else, and not even
// that when -version is given too.

#include <gtest/gtest.h>

#include "agent_test.h"
#include "desktop.h"

namespace crv::e2e {
namespace {

using namespace std::chrono_literals;

class SelfInstallTest : public AgentTest {
 protected:
  void TearDown() override {
    if (desktop_.PageAnswers()) desktop_.QuitAgent();
  }

  // The start entry's expected command: the installed executable's full path in quotes.
  std::string ExpectedEntry() const { return "\"" + agent_.AgentPath(desktop_.Installed()) + "\""; }
  int StartedLines() const {
    const std::string log = desktop_.AgentFile("agent.log");
    int n = 0;
    for (auto at = log.find(" started; UI at "); at != std::string::npos;
         at = log.find(" started; UI at ", at + 1)) {
      ++n;
    }
    return n;
  }
  // Runs a program to its end and gives its status.
  int RunToEnd(Process p) {
    auto status = p.Wait(120s);
    EXPECT_TRUE(status) << "it did not end";
    if (!status || *status != 0) ADD_FAILURE() << "stderr: " << p.Stderr();
    return status.value_or(-1);
  }

  Desktop desktop_{agent_, port_};
};

TEST_P(SelfInstallTest, DownloadInstallsHandsOverReplacesAndUninstalls) {
  // First start from Downloads: install, register, start the installed copy, end with 0.
  const std::string first = desktop_.Download("first");
  EXPECT_EQ(RunToEnd(desktop_.Start(first, {})), 0);
  EXPECT_EQ(desktop_.MarkOf(desktop_.Installed()), "first");
  EXPECT_FALSE(Exists(desktop_.Installed() + ".old")) << "nothing was there before";
  EXPECT_FALSE(Exists(desktop_.Installed() + ".new"));
  EXPECT_EQ(desktop_.StartEntry(), ExpectedEntry());

  // The installed copy serves the page and, with no device token, opens it in the browser.
  ASSERT_TRUE(Eventually([&] { return desktop_.PageAnswers(); }, 60s)) << desktop_.AgentFile("agent.log");
  EXPECT_TRUE(Eventually([&] { return desktop_.OpenedPages().find(desktop_.PageURL()) != std::string::npos; }, 30s))
      << desktop_.OpenedPages();
  EXPECT_EQ(StartedLines(), 1) << "the copy that handed over wrote no log line of its own";

  // A second download stops the running copy, replaces it and hands over.
  const std::string second = desktop_.Download("second");
  EXPECT_EQ(RunToEnd(desktop_.Start(second, {})), 0);
  EXPECT_EQ(desktop_.MarkOf(desktop_.Installed()), "second");
  EXPECT_EQ(desktop_.MarkOf(desktop_.Installed() + ".old"), "first") << "the previous one is kept aside";
  EXPECT_EQ(desktop_.StartEntry(), ExpectedEntry());
  ASSERT_TRUE(Eventually([&] { return desktop_.PageAnswers() && StartedLines() == 2; }, 60s))
      << desktop_.AgentFile("agent.log");
  EXPECT_NE(desktop_.AgentFile("agent.log").find("crv-agent 0.1.11 started"), std::string::npos);

  // -uninstall removes the entry and nothing else: the program, its files and the running
  // agent stay.
  EXPECT_EQ(RunToEnd(desktop_.Start(desktop_.Installed(), {"-uninstall"})), 0);
  EXPECT_EQ(desktop_.StartEntry(), std::nullopt);
  EXPECT_EQ(desktop_.MarkOf(desktop_.Installed()), "second");
  EXPECT_TRUE(Exists(desktop_.dir() / "agent/config.json"));
  EXPECT_TRUE(Exists(desktop_.dir() / "agent/agent.log"));
  EXPECT_TRUE(desktop_.PageAnswers());
  EXPECT_EQ(RunToEnd(desktop_.Start(desktop_.Installed(), {"-uninstall"})), 0) << "twice is fine";
}

TEST_P(SelfInstallTest, TheInstalledCopyWithInstallRewritesTheEntryAndRuns) {
  const std::string first = desktop_.Download("first");
  EXPECT_EQ(RunToEnd(desktop_.Start(first, {"-install", "-console"})), 0) << "hands over too";
  ASSERT_TRUE(Eventually([&] { return desktop_.PageAnswers(); }, 60s));
  desktop_.QuitAgent();
  EXPECT_EQ(RunToEnd(desktop_.Start(desktop_.Installed(), {"-uninstall"})), 0);
  ASSERT_EQ(desktop_.StartEntry(), std::nullopt);

  // Started in the agent directory with -install: nothing to stop or copy, the entry is back.
  Process installed = desktop_.Start(desktop_.Installed(), {"-install", "-console"});
  ASSERT_TRUE(Eventually([&] { return desktop_.PageAnswers(); }, 60s)) << installed.Stderr();
  EXPECT_EQ(desktop_.StartEntry(), ExpectedEntry());
  EXPECT_FALSE(Exists(desktop_.Installed() + ".old"));
  desktop_.QuitAgent();
  EXPECT_EQ(installed.Wait(30s), 0);
}

TEST_P(SelfInstallTest, VersionWithUninstallPrintsTheVersionAndRemovesNothing) {
  // An entry is there, where -uninstall alone removes it: so its staying proves something.
  ASSERT_TRUE(desktop_.WriteStartEntry(ExpectedEntry()));
  ASSERT_EQ(desktop_.StartEntry(), ExpectedEntry());
  Process both = agent_.Start({"-version", "-uninstall"}, desktop_.Env());
  const auto status = both.Wait(120s);
  ASSERT_TRUE(status) << "it did not end";
  EXPECT_EQ(*status, 0) << both.Stderr();
  EXPECT_EQ(both.Stdout(), "crv-agent 0.1.11\n");
  EXPECT_EQ(desktop_.StartEntry(), ExpectedEntry()) << "the version flag wins: nothing is removed";

  EXPECT_EQ(RunToEnd(agent_.Start({"-uninstall"}, desktop_.Env())), 0);
  EXPECT_EQ(desktop_.StartEntry(), std::nullopt) << "the entry was where the agent looks for it";
}

TEST_P(SelfInstallTest, AFailedReplacementKeepsThePreviousInstallation) {
  if (GetParam() == Build::kNative) {
    GTEST_SKIP() << "a file held open blocks no rename here; the unit test injects the failure";
  }
  const std::string first = desktop_.Download("first");
  EXPECT_EQ(RunToEnd(desktop_.Start(first, {})), 0);
  ASSERT_TRUE(Eventually([&] { return desktop_.PageAnswers(); }, 60s));

  // Another program holds the installed executable open without sharing it for deletion (as
  // a virus scanner reading it may), so it can be neither moved aside nor replaced: here ping,
  // given the file as its input by the command interpreter, which opens the file before it
  // starts ping. The test ends it.
  const std::string hold = "ping -n 600 127.0.0.1";
  Process holder = Process::Start(
      {CRV_WINE_RUN, "cmd", "/c", hold + " <" + agent_.AgentPath(desktop_.Installed())}, desktop_.Env());
  ASSERT_TRUE(Eventually([&] { return holder.GroupRuns(hold); }, 60s)) << holder.Stderr();

  const std::string second = desktop_.Download("second");
  Process handing_over = desktop_.Start(second, {});
  const auto status = handing_over.Wait(120s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(handing_over.Stderr().find("crv-agent: could not replace " + agent_.AgentPath(desktop_.Installed()) +
                                       " (is the old agent still running?): "),
            std::string::npos)
      << handing_over.Stderr();
  EXPECT_EQ(desktop_.MarkOf(desktop_.Installed()), "first") << "the previous executable is in place";
  EXPECT_FALSE(Exists(desktop_.Installed() + ".new"));
  EXPECT_EQ(desktop_.StartEntry(), ExpectedEntry());
  EXPECT_FALSE(desktop_.PageAnswers()) << "the running copy was stopped before the replacement";
}

INSTANTIATE_TEST_SUITE_P(Builds, SelfInstallTest, ::testing::Values(Build::kNative, Build::kWindows),
                         [](const ::testing::TestParamInfo<Build>& p) { return BuildName(p.param); });

}  // namespace
}  // namespace crv::e2e
