// The endpoints that show files: the trash's contents, a trash day's folder and a DCS folder's
// Liveries folder in the file manager (never a folder the request names by path), and emptying
// the trash.

#include <filesystem>

#include "base/path.h"
#include "base/timefmt.h"
#include "platform/clock.h"
#include "ui/server_test_fixture.h"

namespace crv::ui {
namespace {

// A file with a fixed modification time.
void Touch(const testing::TempDir& dir, const std::string& rel, const std::string& bytes,
           std::chrono::system_clock::time_point when) {
  // The file is written first because writing sets the time to now and would undo an earlier
  // setting.
  dir.WriteFile(rel, bytes);
  // The file system's clock may count from another epoch than the system clock, so the time is
  // converted first.
  std::filesystem::last_write_time(
      dir.Join(rel), std::filesystem::file_time_type::clock::from_sys(when));
}

// Uses the zone of the machine the test runs on, so the expected text holds in any time zone.
std::string LocalText(std::chrono::system_clock::time_point t) {
  return base::FormatRfc3339(platform::LocalTime(t));
}

TEST_F(ServerTest, TrashListsEachDayNewestFirstWithWhereEveryFileWas) {
  Build("http://127.0.0.1:9");
  dir_.WriteFile("Saved Games/DCS/Liveries/F-16C_50/Blue/description.lua", "-- skin");
  // Both times lie in another year than the folder names below, so the listed day can come from
  // the folder's name alone.
  const auto t1 = std::chrono::system_clock::time_point(std::chrono::seconds(1'765'800'000));
  const auto t2 = t1 + std::chrono::hours(30);
  // Below the day, the path gives variant, aircraft and livery, and the rest is the file's place
  // inside the livery.
  Touch(dir_, "trash/2026-12-14/DCS/F-16C_50/Blue/textures/a.dds", "12345", t1);
  // The number at the end of the name is part of the file's name in the trash and stays in the
  // listed path.
  Touch(dir_, "trash/2026-12-15/DCS.openbeta/A-10CII/Hog/b.dds.142507", "abc", t2);
  // Neither this file nor the one under notes may be listed or counted: the total of 8 is the 5
  // and 3 bytes of the two moved files.
  dir_.WriteFile("trash/2026-12-15/stray.txt", "not put here by a move");
  dir_.WriteFile("trash/notes/x.txt", "not a day");
  Start();

  // DCS is a folder on this PC, so the path starts from its full path, with Liveries put back
  // between variant and aircraft.
  const std::string blue = base::path::Join(dir_.Join("Saved Games/DCS"), "Liveries", "F-16C_50",
                                            "Blue", "textures", "a.dds");
  // A variant no DCS folder has any more stands for its folder.
  const std::string hog = base::path::Join("DCS.openbeta", "Liveries", "A-10CII", "Hog", "b.dds.142507");
  const base::Json want = base::Json::parse(
      "{\"bytes\":8,\"days\":["
      "{\"day\":\"2026-12-15\",\"bytes\":3,\"files\":[{\"variant\":\"DCS.openbeta\",\"aircraft\":\"A-10CII\","
      "\"livery\":\"Hog\",\"path\":" + base::Json(hog).dump() + ",\"size\":3,\"time\":\"" + LocalText(t2) +
      "\"}],\"more\":0},"
      "{\"day\":\"2026-12-14\",\"bytes\":5,\"files\":[{\"variant\":\"DCS\",\"aircraft\":\"F-16C_50\","
      "\"livery\":\"Blue\",\"path\":" + base::Json(blue).dump() + ",\"size\":5,\"time\":\"" + LocalText(t1) +
      "\"}],\"more\":0}]}");
  // The expected text went through parse and dump, which leaves it in the compact form the server
  // writes; the body's closing newline is added here.
  EXPECT_EQ(testing::Send(port_, "GET", "/api/trash").body, want.dump() + "\n");
}

// No trash folder is written here, so a missing one must give the same shape as one without days:
// zero bytes and an empty list, not an error.
TEST_F(ServerTest, AnEmptyOrMissingTrashListsNothing) {
  Build("http://127.0.0.1:9");
  Start();
  EXPECT_EQ(testing::Send(port_, "GET", "/api/trash").body, "{\"bytes\":0,\"days\":[]}\n");
}

TEST_F(ServerTest, OpeningATrashDayTakesOnlyTheTrashsOwnDays) {
  Build("http://127.0.0.1:9");
  dir_.WriteFile("trash/2026-12-15/DCS/F-16C_50/Blue/a.dds", "x");
  dir_.WriteFile("trash/2026-12-13", "a file named like a day");
  dir_.WriteFile("trash/notes/x.txt", "not a day");
  Start();
  // Two kinds of refusal: without a day (empty, absent, or a body that is no object) the request
  // itself is bad, and any other text is answered as a day the trash lacks.
  const struct {
    std::string body;
    std::string answer;
  } refused[] = {
      {"{\"day\":\"..\"}", "no such day in the trash\n"},
      {"{\"day\":\"../trash\"}", "no such day in the trash\n"},
      {"{\"day\":\"2026-12-15/DCS\"}", "no such day in the trash\n"},
      {"{\"day\":" + base::Json(dir_.Join("trash/2026-12-15")).dump() + "}", "no such day in the trash\n"},
      {"{\"day\":\"/etc\"}", "no such day in the trash\n"},
      {"{\"day\":\"notes\"}", "no such day in the trash\n"},
      {"{\"day\":\"2026-12-14\"}", "no such day in the trash\n"},  // a date the trash lacks
      {"{\"day\":\"2026-12-13\"}", "no such day in the trash\n"},  // a file, not a day's folder
      {"{\"day\":\"2026-02-30\"}", "no such day in the trash\n"},
      {"{\"day\":\"2026-12-15 \"}", "no such day in the trash\n"},
      {"{\"day\":\"\"}", "bad request: need day\n"},
      {"{}", "bad request: need day\n"},
      {"[\"2026-12-15\"]", "bad request: need day\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    const auto answer = Post("/api/trash/open", r.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, r.answer);
  }
  // None of the refusals reached the file manager.
  EXPECT_EQ(Opened(), std::vector<std::string>{});
  const auto answer = Post("/api/trash/open", "{\"day\":\"2026-12-15\"}");
  EXPECT_EQ(answer.body, "{\"ok\":true}\n");
  // The opened path is the day's folder inside the trash, put together from the day's name.
  EXPECT_EQ(Opened(), std::vector<std::string>{dir_.Join("trash/2026-12-15")});
}

TEST_F(ServerTest, EmptyingTheTrashRemovesItsDaysOnly) {
  Build("http://127.0.0.1:9");
  dir_.WriteFile("trash/2026-12-15/DCS/F-16C_50/Blue/a.dds", "x");
  dir_.WriteFile("trash/2026-11-02/DCS/F-16C_50/Red/b.dds", "y");
  // The name is not a day, so emptying must leave this folder alone, and the listing afterwards
  // still shows nothing.
  dir_.WriteFile("trash/notes/x.txt", "the user's own");
  Start();
  EXPECT_EQ(Post("/api/trash/empty").body, "{\"ok\":true}\n");
  EXPECT_FALSE(dir_.Exists("trash/2026-12-15"));
  EXPECT_FALSE(dir_.Exists("trash/2026-11-02"));
  EXPECT_TRUE(dir_.Exists("trash/notes/x.txt"));
  EXPECT_EQ(testing::Send(port_, "GET", "/api/trash").body, "{\"bytes\":0,\"days\":[]}\n");
  EXPECT_TRUE(Logged("trash emptied at the user's request"));
}

TEST_F(ServerTest, OpeningTheLiveriesFolderTakesOnlyADcsFolderOfThisPc) {
  Build("http://127.0.0.1:9");
  dir_.WriteFile("Saved Games/DCS/Liveries/F-16C_50/Blue/description.lua", "-- skin");
  dir_.WriteFile("Saved Games/DCS.openbeta/Config/options.lua", "-- no Liveries folder yet");
  Start();
  // The first two paths are a parent and a child of a real DCS folder: being near one is not
  // enough, the path must name the folder itself.
  const struct {
    std::string path;
    int status;
    std::string answer;
  } cases[] = {
      {dir_.Join("Saved Games"), 400, "that is not a DCS folder on this PC\n"},
      {dir_.Join("Saved Games/DCS/Liveries"), 400, "that is not a DCS folder on this PC\n"},
      {"", 400, "bad request: need path\n"},
      // The same folder written another way is the folder; the Liveries folder opens.
      {dir_.Join("Saved Games/DCS/"), 200, "{\"ok\":true}\n"},
      // Without a Liveries folder, the DCS folder itself.
      {dir_.Join("Saved Games/DCS.openbeta"), 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = Post("/api/roots/open", base::Json::object({{"path", c.path}}).dump());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  // Just the last two cases open something, in the order they were asked. The first shows that the
  // trailing slash is gone and Liveries was added.
  EXPECT_EQ(Opened(), (std::vector<std::string>{dir_.Join("Saved Games/DCS/Liveries"),
                                                dir_.Join("Saved Games/DCS.openbeta")}));
}

}  // namespace
}  // namespace crv::ui
