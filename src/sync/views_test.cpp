/*
 * Tests how poolViews turns a sync answer and the local records into the view of each pool, and
 * what such a view writes as JSON. The fixture loads a state of its own from a temporary folder
 * for each test. The first test gives each case a livery with matching managed, conflict or share
 * records and compares the resulting words in one go; the second checks sorting, an empty pool and
 * the written text.
 */
#include "sync/views.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace crv::sync {
namespace {

// Version number and size follow from the ids, so expected text can be worked out by hand: id 3
// with version id 1 gives version number 1 and 1003 bytes.
api::SyncLivery Livery(std::int64_t id, std::string aircraft, std::string name,
                       std::int64_t version_id, std::string status = "active", bool mine = false,
                       std::string manifest = "m1") {
  api::SyncLivery l;
  l.ID = id;
  l.Aircraft = std::move(aircraft);
  l.Name = std::move(name);
  l.Status = std::move(status);
  l.VersionID = version_id;
  l.VersionNo = version_id % 100;
  l.OwnedByMe = mine;
  l.ManifestHash = std::move(manifest);
  l.TotalBytes = 1000 + id;
  return l;
}

// The pool id is fixed at 1 while StateWords uses pool 7, yet liveries 9 and 10 are expected to be
// recognised by their livery id.
state::Managed Installed(std::int64_t livery, std::int64_t version, std::string root) {
  state::Managed m;
  m.PoolID = 1;
  m.LiveryID = livery;
  m.VersionID = version;
  m.RootPath = std::move(root);
  return m;
}

class PoolViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = state::State::Load(dir_.path(), platform::RealFileSystem());
    ASSERT_TRUE(st);
    st_ = std::move(*st);
  }
  // Declared before st_, so the folder is still there while the state is destroyed.
  testing::TempDir dir_;
  std::unique_ptr<state::State> st_;
};

TEST_F(PoolViewsTest, StateWords) {
  api::SyncPool pool;
  pool.PoolID = 7;
  pool.PoolName = "Squad";
  pool.Role = "member";
  // The status counts with its letter case: livery 2 says "Active" and is expected as withdrawn.
  pool.Liveries = {
      Livery(1, "F-16C_50", "withdrawn", 10, "withdrawn"),
      Livery(2, "F-16C_50", "capital", 10, "Active"),
      Livery(3, "A-10CII", "skipped by aircraft", 10),
      Livery(4, "F-16C_50", "skipped by id and in conflict", 10),
      Livery(5, "F-16C_50", "conflict", 10),
      Livery(6, "F-16C_50", "empty reason", 10),
      Livery(7, "F-16C_50", "mine uploading", 10, "active", true, "new"),
      Livery(8, "F-16C_50", "mine published", 10, "active", true, "same"),
      Livery(9, "F-16C_50", "installed newest", 41),
      Livery(10, "F-16C_50", "updating", 41),
      Livery(11, "F-16C_50", "mine without share", 10, "active", true),
      Livery(12, "F-16C_50", "no version", 0),
      Livery(13, "F-16C_50", "mine in my own folder", 10, "active", true),
  };
  api::SyncExclusion by_aircraft;
  by_aircraft.Aircraft = "A-10CII";
  api::SyncExclusion by_id;
  by_id.LiveryID = 4;
  pool.Exclusions = {by_aircraft, by_id};
  api::SyncResponse answer;
  answer.Pools = {pool};
  {
    // poolViews takes this lock itself, so the block must end before the call.
    std::lock_guard lock(*st_);
    // Livery 9 is offered at version 41 and one of its two roots holds 41, which is enough for
    // "installed". Livery 10 has 40 in both roots, hence "updating".
    st_->Managed["a"] = Installed(9, 40, "C:\\DCS");
    st_->Managed["b"] = Installed(9, 41, "C:\\DCS.openbeta");
    st_->Managed["c"] = Installed(10, 40, "C:\\DCS");
    st_->Managed["d"] = Installed(10, 40, "C:\\DCS.openbeta");
    // For livery 4 the exclusion outranks the conflict. Livery 5 has two records and the later
    // reason is expected, even from pool 8. An empty reason makes no conflict, so 6 is
    // "downloading".
    st_->Conflicts = {{7, 4, "F-16C_50", "x", "name taken", 0},
                      {7, 5, "F-16C_50", "y", "first reason", 0},
                      {8, 5, "F-16C_50", "y", "later reason", 0},
                      {7, 6, "F-16C_50", "z", "", 0}};
    // The first share must match livery 7 despite its letter case; its hash "old" differs from the
    // offered "new", hence "uploading". Equal hashes make livery 8 "shared".
    st_->Shares = {{7, "f-16c_50", "MINE UPLOADING", "p1", "old"},
                   {7, "F-16C_50", "mine published", "p2", "same"}};
  }

  // The user's own folder of 13 is in a DCS folder; 11's is not on this PC.
  const auto views = poolViews(answer, *st_, {}, {{7, 13}, {8, 11}});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].PoolID, 7);
  EXPECT_EQ(views[0].Name, "Squad");
  EXPECT_EQ(views[0].Role, "member");
  std::map<std::int64_t, std::pair<std::string, std::string>> got;
  for (const PoolLivery& l : views[0].Liveries) got[l.ID] = {l.State, l.Reason};
  const std::map<std::int64_t, std::pair<std::string, std::string>> want = {
      {1, {"withdrawn", ""}},   {2, {"withdrawn", ""}},
      {3, {"skipped", ""}},     {4, {"skipped", ""}},
      {5, {"conflict", "later reason"}},
      {6, {"downloading", ""}}, {7, {"uploading", ""}},
      {8, {"shared", ""}},      {9, {"installed", ""}},
      {10, {"updating", ""}},   {11, {"downloading", ""}},
      {12, {"downloading", ""}}, {13, {"not_shared", ""}},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(views[0].Installed, 3);
}

TEST_F(PoolViewsTest, SortAndEmptyPools) {
  api::SyncPool pool;
  pool.PoolID = 1;
  // Letter case must not affect the order: the two spellings of the F-16C folder form one group,
  // and "C" comes after "b", where a comparison by bytes would put it first.
  pool.Liveries = {Livery(1, "f-16c_50", "b", 1), Livery(2, "F-16C_50", "a", 1),
                   Livery(3, "A-10C", "z", 1), Livery(4, "F-16C_50", "C", 1)};
  api::SyncPool empty;
  empty.PoolID = 2;
  api::SyncResponse answer;
  answer.Pools = {pool, empty};

  const auto views = poolViews(answer, *st_);
  ASSERT_EQ(views.size(), 2u);
  std::vector<std::string> names;
  for (const auto& l : views[0].Liveries) names.push_back(l.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "b", "C"}));
  // The compact text of what a view writes.
  const auto text = [](const auto& view) {
    base::JsonWriter out(-1, base::JsonEscape::kMinimal);
    view.Write(out);
    return out.Take();
  };
  EXPECT_EQ(text(views[1]), R"({"pool_id":2,"name":"","role":"","installed":0,"liveries":[]})");
  EXPECT_EQ(text(views[0].Liveries[0]),
            R"({"id":3,"aircraft":"A-10C","name":"z","version_no":1,"bytes":1003,"mine":false,"state":"downloading"})");
}

}  // namespace
}  // namespace crv::sync
