// Start-up as a user meets it: flags, settings file, log, console stop.

#include <signal.h>

#include <gtest/gtest.h>

#include "agent_test.h"
#include "http.h"

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>

namespace crv::e2e {
namespace {

using namespace std::chrono_literals;

// Runs the agent program as a separate process for each case and judges it from outside, by exit
// status, output streams, log and settings file. Cases that should end on their own go through
// Run, which waits for the end and collects status and output. Cases that need a live agent start
// it themselves, wait for its start line in the log and only then send a signal. Files are seeded
// under dir_ before the start, because the agent meets them while starting. The whole suite runs
// once for each build.
class StartupTest : public AgentTest {
 protected:
  // Runs the agent to its end.
  struct Ended {
    // The exit status, or -1 when the agent was still running after 60 seconds.
    int status;
    std::string out, err;
  };
  Ended Run(const std::vector<std::string>& args,
            std::map<std::string, std::optional<std::string>> env = {}) {
    // An empty map stands for the fixture's own environment, so a caller cannot ask for a truly
    // empty one.
    if (env.empty()) env = Env();
    Process p = agent_.Start(args, env);
    auto status = p.Wait(60s);
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which this function's return
    // type does not allow.
    EXPECT_TRUE(status) << "the agent did not end";
    return {status.value_or(-1), p.Stdout(), p.Stderr()};
  }

};

TEST_P(StartupTest, VersionWinsOverEveryOtherFlag) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-version"}, {"-version", "-uninstall"}, {"-console", "-version"}}) {
    const Ended r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "crv-agent 0.1.11\n");
  }
  // Checked after the loop, so one check covers all four runs.
  EXPECT_FALSE(Exists(dir_ / "agent")) << "the version flag creates no agent directory";
}

TEST_P(StartupTest, VersionShowsInTheTerminalItWasStartedFrom) {
  // The Windows program is a desktop program, to which Windows gives no console of its own: it
  // prints through the console of the terminal that started it. `script` gives the run a
  // terminal and records what shows there.
  std::string line;
  // script takes one shell command string, so each word is put in single quotes to keep spaces and
  // backslashes as they are; a word must hold no single quote itself.
  for (const std::string& word : agent_.Command({"-version"})) line += "'" + word + "' ";
  // -e makes script end with the agent's status; without it the status check below would say
  // nothing about the agent. The recording goes to /dev/null because script also copies the
  // terminal's output to its own standard output.
  Process p = Process::Start({"script", "-qec", line, "/dev/null"}, Env());
  const auto status = p.Wait(60s);
  ASSERT_TRUE(status) << "the agent did not end";
  EXPECT_EQ(*status, 0);
  // A terminal turns the line end into "\r\n", so the carriage return shows that the text passed
  // through the terminal.
  EXPECT_NE(p.Stdout().find("crv-agent 0.1.11\r"), std::string::npos) << p.Stdout();
}

TEST_P(StartupTest, UninstallOnAPCWhereItWasNeverInstalled) {
  const Ended r = Run({"-uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(Exists(dir_ / "agent"));
}

TEST_P(StartupTest, CommandLineErrorsAndHelp) {
  const Ended bad = Run({"-bogus"});
  // Status 2 marks a command line error; start-up failures further down end with 1.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos) << bad.err;
  // The text of a flag's description shows that the usage is printed along with the error.
  EXPECT_NE(bad.err.find("CRV server URL (saved to config)"), std::string::npos) << bad.err;

  // -server comes last, so no word is left to be its value.
  const Ended missing = Run({"-console", "-server"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("flag needs an argument: -server"), std::string::npos);

  const Ended help = Run({"-h"});
  EXPECT_EQ(help.status, 0);
  // Both streams are joined, so the help may go to either one.
  EXPECT_NE((help.out + help.err).find("run without the tray icon (foreground)"), std::string::npos);
  EXPECT_FALSE(Exists(dir_ / "agent"));
}

TEST_P(StartupTest, RefusedServerURLLeavesTheSettingsAsTheyWere) {
  // The file is compared byte for byte afterwards, so even a rewrite with the same values would
  // fail.
  const std::string before = "{\"server_url\": \"https://old.example\", \"poll_minutes\": 5}";
  WriteFile(dir_ / "agent/config.json", before);
  const Ended r = Run({"-console", "-server", "http://192.168.1.5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("crv-agent: server URL must use https (plain http is allowed only for "
                       "127.0.0.1, localhost or ::1)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(AgentFile("config.json"), before);
  EXPECT_FALSE(Exists(dir_ / "agent/agent.log")) << "the agent stopped before its log";
}

TEST_P(StartupTest, BrokenSettingsFileStopsTheStartAndIsKept) {
  // The first text is cut off in the middle of the JSON; the second is valid JSON with a string
  // where the port number belongs.
  for (const std::string content : {"{\"server_url\": ", "{\"ui_port\": \"48600\"}"}) {
    WriteFile(dir_ / "agent/config.json", content);
    const Ended r = Run({"-console"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("crv-agent: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("config.json"), std::string::npos) << r.err;
    EXPECT_EQ(AgentFile("config.json"), content);
  }
}

TEST_P(StartupTest, ConsoleRunLogsItsStartAndStopsOnCtrlC) {
  // A port free now, not the default one: another agent or test may hold that.
  WriteFile(dir_ / "agent/config.json", "{\"ui_port\": " + std::to_string(port_) + "}");
  Process p = agent_.Start({"-console", "--server=http://127.0.0.1:8080//"}, Env());
  // The text starts after whatever the log puts before it and ends with the line break, so nothing
  // may follow the server URL.
  const std::string want =
      " crv-agent 0.1.11 started; UI at http://127.0.0.1:" + std::to_string(port_) +
      "/; server http://127.0.0.1:8080//\n";
  // The signal must wait for this line: sent earlier, it could reach an agent that is still
  // starting.
  ASSERT_TRUE(Eventually([&] { return AgentFile("agent.log").find(want) != std::string::npos; }, 30s))
      << "log: " << AgentFile("agent.log") << "\nstderr: " << p.Stderr();
  EXPECT_TRUE(p.Running());

  // The server URL is stored exactly as given, trailing slashes and all.
  EXPECT_NE(AgentFile("config.json").find("\"server_url\": \"http://127.0.0.1:8080//\""),
            std::string::npos);

  // Taken before the signal, so the measured time covers the whole stop. The wait below allows 5
  // seconds, which lets a slow stop be told apart from none.
  const auto sent = std::chrono::steady_clock::now();
  p.Signal(SIGINT);
  const auto status = p.Wait(5s);
  ASSERT_TRUE(status) << "Ctrl+C did not end the agent; log: " << AgentFile("agent.log")
                      << "\nstderr: " << p.Stderr();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s) << "it ends within a second";
}

TEST_P(StartupTest, TerminationRequestEndsAConsoleRunInOrder) {
  if (GetParam() == Build::kWindows) GTEST_SKIP() << "Windows has no SIGTERM; its console close is Ctrl+C's twin";
  WriteFile(dir_ / "agent/config.json", "{\"ui_port\": " + std::to_string(port_) + "}");
  Process p = agent_.Start({"-console"}, Env());
  ASSERT_TRUE(Eventually([&] { return AgentFile("agent.log").find("started") != std::string::npos; }, 30s));
  p.Signal(SIGTERM);
  const auto status = p.Wait(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST_P(StartupTest, PortHeldByAnotherProgramIsFatal) {
  // Another program holds the agent's port for longer than the agent's bind retry.
  const int port = FreePort();
  boost::asio::io_context ioc;
  // Constructing the acceptor with an endpoint binds the port and listens at once, without running
  // ioc; the port stays taken until the test returns.
  boost::asio::ip::tcp::acceptor holder(ioc, {boost::asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(port)});
  WriteFile(dir_ / "agent/config.json", "{\"ui_port\": " + std::to_string(port) + "}");
  Process p = agent_.Start({"-console"}, Env());
  // The wait has to outlast the agent's bind retry, or giving up late would look like never
  // ending.
  const auto status = p.Wait(60s);
  ASSERT_TRUE(status) << "the agent did not give up";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.Stderr().find("crv-agent: Corvane Livery Agent could not open its page on this PC."),
            std::string::npos)
      << p.Stderr();
  EXPECT_NE(p.Stderr().find("Details: port " + std::to_string(port)), std::string::npos);
  // The failure is told twice: in plain words on standard error and with its cause in the log.
  EXPECT_NE(AgentFile("agent.log").find("local UI failed: "), std::string::npos);
  EXPECT_NE(AgentFile("agent.log").find("(another agent running?)"), std::string::npos);
}

// The generator names each instance after its build, so a failure shows which one it concerns;
// names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Builds, StartupTest, ::testing::Values(Build::kNative, Build::kWindows),
                         [](const ::testing::TestParamInfo<Build>& p) { return BuildName(p.param); });

}  // namespace
}  // namespace crv::e2e
