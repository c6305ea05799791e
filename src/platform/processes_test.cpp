#include "platform/processes.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/unicode.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace crv::platform {
namespace {

bool IsWindows() { return base::path::kSeparator == '\\'; }

// Waits until the agent list has `n` entries (a process started or ended shows in it a moment
// later); gives the last list, which the caller checks.
std::vector<std::uint32_t> ListUntil(std::size_t n) {
  std::vector<std::uint32_t> pids;
  testing::WaitUntil([&] {
    auto r = OtherAgentPIDs();
    EXPECT_TRUE(r) << r.error().text();
    if (r) pids = *r;
    return pids.size() == n;
  });
  return pids;
}

// A program that runs until it is ended, copied under the agent's executable name: sleep on
// POSIX, and on Windows the command interpreter looping for ever.
struct StandIn {
  std::string source;
  std::vector<std::string> args;
};
StandIn LongRunner() {
  if (IsWindows()) {
    return {GetEnv("COMSPEC").value_or("C:\\windows\\system32\\cmd.exe"),
            {"/c", "for", "/l", "%i", "in", "(1,0,2)", "do", "@rem"}};
  }
  return {"/bin/sleep", {"600"}};
}

TEST(ProcessesTest, ListsEndsAndStartsAgentProcesses) {
  testing::TempDir tmp;
  testing::ScopedEnv agent_dir("CRV_AGENT_DIR", tmp.Join("agent-a").c_str());
  ASSERT_EQ(ListUntil(0).size(), 0u) << "no other agent of this agent directory runs";

  const StandIn stand_in = LongRunner();
  auto bytes = RealFileSystem().ReadFile(stand_in.source);
  ASSERT_TRUE(bytes) << bytes.error().text();
  const std::string exe = tmp.Join(kAgentExecutable);
  ASSERT_TRUE(RealFileSystem().WriteFile(exe, *bytes, 0755));

  ASSERT_TRUE(StartProcess(exe, stand_in.args));
  const std::vector<std::uint32_t> pids = ListUntil(1);
  ASSERT_EQ(pids.size(), 1u);

  if (!IsWindows()) {
    // An agent of another agent directory is not ours to stop.
    std::vector<std::uint32_t> other;
    {
      testing::ScopedEnv other_dir("CRV_AGENT_DIR", tmp.Join("agent-b").c_str());
      ASSERT_TRUE(StartProcess(exe, stand_in.args));
      other = ListUntil(1);
      ASSERT_EQ(other.size(), 1u);
      EXPECT_NE(other[0], pids[0]);
    }
    EXPECT_EQ(ListUntil(1), pids);
    ASSERT_TRUE(TerminatePID(other[0]));
  }

  auto ended = TerminatePID(pids[0]);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ListUntil(0).size(), 0u);

  // A process that does not exist (ids this high are never given out).
  const std::uint32_t none = 0x7ffffff0;
  auto missing = TerminatePID(none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open process " + std::to_string(none) + ": "))
      << missing.error().text();
}

TEST(ProcessesTest, AProgramIsKnownByItsCommandNameOrItsFirstArgument) {
  const struct {
    const char* comm;
    const char* argv0;
    bool runs;
  } cases[] = {
      {"DCS.exe", "", true},                                       // Windows' snapshot, Wine's name
      {"dcs.EXE", "", true},                                       // letters without case
      {"wine64-preload", "C:\\Games\\DCS World\\bin\\DCS.exe", true},  // Wine, by its argument
      {"pressure-vessel", "/home/me/.steam/DCS World/bin/DCS.exe", true},      // Proton
      {"sleep", "./DCS.exe", true},
      {"DCS.exe.bak", "", false},
      {"DCS", "", false},
      {"notDCS.exe", "/x/notDCS.exe", false},
      {"sh", "/bin/sh", false},
      {"", "", false},
      {"sh", "C:\\DCS.exe\\launcher.exe", false},              // only the last element counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.comm) + " | " + c.argv0);
    EXPECT_EQ(RunsProgram(c.comm, c.argv0, kGameExecutable), c.runs);
  }
  EXPECT_FALSE(RunsProgram("", "", "")) << "an empty name names no program";
}

TEST(ProcessesTest, FindsARunningProgramByName) {
  testing::TempDir tmp;
  // A name of this test's own, so that nothing else on the machine answers to it; longer than
  // the 15 characters of a Linux command name, so there it is found by its first argument.
  const std::string program = "crv-game-" + base::path::Base(tmp.path()) + ".exe";
  auto none = ProgramPIDs(program);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  const StandIn stand_in = LongRunner();
  auto bytes = RealFileSystem().ReadFile(stand_in.source);
  ASSERT_TRUE(bytes) << bytes.error().text();
  const std::string exe = tmp.Join(program);
  ASSERT_TRUE(RealFileSystem().WriteFile(exe, *bytes, 0755));
  ASSERT_TRUE(StartProcess(exe, stand_in.args));
  std::vector<std::uint32_t> pids;
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto r = ProgramPIDs(program);
    if (r) pids = *r;
    return pids.size() == 1;
  }));
  ASSERT_TRUE(TerminatePID(pids[0]));
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto r = ProgramPIDs(program);
    return r && r->empty();
  }));
}

TEST(ProcessesTest, StartingAMissingProgramFails) {
  testing::TempDir tmp;
  const std::string missing = tmp.Join("no-such-program");
  auto r = StartProcess(missing, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("start " + missing + ": ")) << r.error().text();
}

// A started program works in the folder it is given, whatever folder this process is in; a
// folder that is not there fails the start.
TEST(ProcessesTest, AStartedProgramWorksInTheFolderItIsGiven) {
  testing::TempDir tmp;
  ASSERT_TRUE(RealFileSystem().MakeDirs(tmp.Join("work dir"), 0755));
  const std::string work = tmp.Join("work dir");
  const std::string shell = IsWindows() ? "cmd.exe" : "sh";
  const std::vector<std::string> tell_cwd =
      IsWindows() ? std::vector<std::string>{"/c", "cd > cwd.txt"}
                  : std::vector<std::string>{"-c", "pwd > cwd.txt.part && mv cwd.txt.part cwd.txt"};
  ASSERT_TRUE(StartProcess(shell, tell_cwd, work));
  const std::string told = base::path::Join(work, "cwd.txt");
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto text = RealFileSystem().ReadFile(told);
    return text && text->find('\n') != std::string::npos;
  }));
  std::string cwd = *RealFileSystem().ReadFile(told);
  while (!cwd.empty() && (cwd.back() == '\n' || cwd.back() == '\r' || cwd.back() == ' ')) cwd.pop_back();
  EXPECT_TRUE(base::EqualFoldAscii(cwd, work)) << cwd << " is not " << work;

  auto missing = StartProcess(shell, tell_cwd, tmp.Join("no such folder"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("start " + shell + ": ")) << missing.error().text();
}

}  // namespace
}  // namespace crv::platform
