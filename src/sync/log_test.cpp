/*
 * Runs the log against the real file system in a temporary directory and checks what a Printf
 * leaves in two places: agent.log, read back from disk, and the ring, read through Tail. Messages
 * are compared from offset 20, past the 19 characters of the time stamp and its space, so no test
 * depends on the clock. Rotation is decided in NewLog, so the files it acts on are written before
 * the log is made.
 */
#include "sync/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"

namespace crv::sync {
namespace {

// Splits at line feeds only, so one that reached the file unescaped would show up here as an extra
// line.
std::vector<std::string> FileLines(const testing::TempDir& dir) {
  std::vector<std::string> lines;
  std::istringstream in(dir.ReadFile("agent.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogTest, LinesHaveALocalStampAndGoToFileAndRing) {
  testing::TempDir dir;
  auto log = Log::NewLog(dir.path(), platform::RealFileSystem());
  log->Printf("crv-agent {} started; UI at http://127.0.0.1:{}/", "0.1.11", 48600);

  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  const std::string file = dir.ReadFile("agent.log");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '\n');
  EXPECT_TRUE(std::regex_search(file, stamp)) << file;
  EXPECT_EQ(file.substr(20), "crv-agent 0.1.11 started; UI at http://127.0.0.1:48600/\n");

  auto tail = log->Tail(200);
  ASSERT_EQ(tail.size(), 1u);
  // Tail gives the line without its closing line feed, so that is put back before comparing.
  EXPECT_EQ(tail[0] + "\n", file);
}

TEST(LogTest, RingKeepsTheLast400Lines) {
  testing::TempDir dir;
  auto log = Log::NewLog(dir.path(), platform::RealFileSystem());
  for (int i = 1; i <= 401; ++i) log->Printf("line {}", i);

  auto t200 = log->Tail(200);
  ASSERT_EQ(t200.size(), 200u);
  EXPECT_EQ(t200.front().substr(20), "line 202");
  EXPECT_EQ(t200.back().substr(20), "line 401");

  auto all = log->Tail(1000);
  ASSERT_EQ(all.size(), 400u);
  EXPECT_EQ(all.front().substr(20), "line 2");
  EXPECT_TRUE(log->Tail(0).empty());
  EXPECT_EQ(FileLines(dir).size(), 401u) << "the file keeps every line";
}

TEST(LogTest, AHostileNameStaysOnItsLine) {
  testing::TempDir dir;
  auto log = Log::NewLog(dir.path(), platform::RealFileSystem());
  // A livery name that would end the line and forge the next one, then a plain line.
  const std::string name = "Evil\n2024-01-01 00:00:00 installed F-16C/Fake\r\tx\x1b\xC2\x85";
  log->Printf("installed F-16C/{} v1 into DCS", name);
  log->Printf("next");

  const std::string want =
      "installed F-16C/Evil\\n2024-01-01 00:00:00 installed F-16C/Fake\\r\\tx\\x1b\\u0085 v1 "
      "into DCS";
  const auto lines = FileLines(dir);
  ASSERT_EQ(lines.size(), 2u) << dir.ReadFile("agent.log");
  EXPECT_EQ(lines[0].substr(20), want);
  EXPECT_EQ(lines[1].substr(20), "next");
  const auto tail = log->Tail(10);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0], lines[0]) << "the page shows the line as the file has it";
}

TEST(LogTest, RotatesOnlyAFileLargerThan5MiB) {
  const struct {
    std::size_t size;
    bool rotated;
  } cases[] = {{6u << 20, true}, {5'242'880, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A new directory for each size, so that one case's agent.log.1 cannot satisfy the next.
    testing::TempDir dir;
    dir.WriteFile("agent.log.1", "older generation");
    dir.WriteFile("agent.log", std::string(c.size, 'x'));
    auto log = Log::NewLog(dir.path(), platform::RealFileSystem());
    log->Printf("after start");
    const std::string current = dir.ReadFile("agent.log");
    if (c.rotated) {
      EXPECT_EQ(dir.ReadFile("agent.log.1").size(), c.size);
      EXPECT_EQ(current.substr(20), "after start\n");
    } else {
      EXPECT_EQ(dir.ReadFile("agent.log.1"), "older generation");
      // Appended to the old content: 20 for the stamp and space, 11 for the text, 1 for the line
      // feed.
      EXPECT_EQ(current.size(), c.size + 32);
    }
  }
}

TEST(LogTest, UnopenableFileLeavesAMemoryOnlyLog) {
  testing::TempDir dir;
  // A folder in the file's place cannot be opened for appending, even by root.
  ASSERT_TRUE(platform::RealFileSystem().MakeDirs(dir.Join("agent.log"), 0700));
  auto log = Log::NewLog(dir.path(), platform::RealFileSystem());
  log->Printf("kept in memory");
  auto tail = log->Tail(5);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].substr(20), "kept in memory");
}

TEST(LogTest, ConcurrentWritersNeverInterleave) {
  testing::TempDir dir;
  auto log = Log::NewLog(dir.path(), platform::RealFileSystem());
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The writer's number is copied because the loop goes on changing it; the log is shared by
    // reference and outlives the threads, which are joined before the file is read.
    writers.emplace_back([&log, w] {
      for (int i = 0; i < 100; ++i) log->Printf("writer {} line {} {}", w, i, std::string(200, 'z'));
    });
  }
  for (auto& t : writers) t.join();
  // The 200 z and the end anchor make a cut or mixed line fail. The order among writers is left
  // open.
  const std::regex whole(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} writer \d line \d+ z{200}$)");
  const auto lines = FileLines(dir);
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace crv::sync
