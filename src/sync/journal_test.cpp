// The journal of what happened to pool liveries: recent events, standing failures and the
// arrival message.

#include "sync/journal.h"

#include <gtest/gtest.h>

namespace crv::sync {
namespace {

// Builds an event without poolEvent. The pool id follows from the name: 1 for the default pool, 2
// for any other, so two different other names would count as one pool when failures are matched.
// The time stays at its default.
Event Ev(EventKind kind, std::int64_t livery, const std::string& pool = "Corvane Squadron",
         const std::string& reason = "") {
  Event e;
  e.kind = kind;
  e.pool_id = pool == "Corvane Squadron" ? 1 : 2;
  e.pool = pool;
  e.livery_id = livery;
  e.aircraft = "F-16C_50";
  e.name = "Livery " + std::to_string(livery);
  e.version = 2;
  e.reason = reason;
  return e;
}

// Flattens the recent list to "kind id" strings, newest first, so one comparison checks the
// content, order and length.
std::vector<std::string> Kinds(const Journal& j) {
  std::vector<std::string> out;
  for (const Event& e : j.Recent()) {
    out.push_back(std::string(eventWord(e.kind)) + " " + std::to_string(e.livery_id));
  }
  return out;
}

TEST(JournalTest, AFailureStandsUntilTheLiveryArrivesAndIsToldOnce) {
  Journal j;
  j.Record(Ev(EventKind::kFailed, 7, "Corvane Squadron", "a file is in use (is DCS running?)"));
  j.Record(Ev(EventKind::kFailed, 7, "Corvane Squadron", "a file is in use (is DCS running?)"));
  ASSERT_EQ(j.Failures().size(), 1u);
  // Compares every field through the defaulted operator==; `waiting` is not given and so must be
  // false.
  EXPECT_EQ(j.Failures()[0], (Failure{1, 7, "F-16C_50", "Livery 7", "a file is in use (is DCS running?)"}));
  // A retry that fails otherwise changes the standing reason, not the recent list.
  j.Record(Ev(EventKind::kFailed, 7, "Corvane Squadron", "disk full"));
  EXPECT_EQ(j.Failures()[0].reason, "disk full");
  EXPECT_EQ(Kinds(j), (std::vector<std::string>{"failed 7"}));
  // The install passes through all of Record: it erases the standing failure, counts one arrival
  // and goes in front of the old "failed 7", which stays.
  j.Record(Ev(EventKind::kInstalled, 7));
  EXPECT_TRUE(j.Failures().empty());
  EXPECT_EQ(Kinds(j), (std::vector<std::string>{"installed 7", "failed 7"}));
  EXPECT_EQ(j.Arrived(), 1);
  // Failing again after it was in place is news again.
  j.Record(Ev(EventKind::kFailed, 7, "Corvane Squadron", "disk full"));
  EXPECT_EQ(Kinds(j), (std::vector<std::string>{"failed 7", "installed 7", "failed 7"}));
}

TEST(JournalTest, ClearAndKeepEndFailures) {
  Journal j;
  j.Record(Ev(EventKind::kFailed, 1, "Corvane Squadron", "x"));
  j.Record(Ev(EventKind::kFailed, 2, "Corvane Squadron", "y"));
  j.Record(Ev(EventKind::kFailed, 3, "Second", "z"));
  // Removes livery 1 of pool 1. With the next call matching nothing, liveries 2 and 3 are left.
  j.Clear(1, 1);
  j.Clear(1, 3);  // another pool's livery 3 is not touched
  ASSERT_EQ(j.Failures().size(), 2u);
  // Livery 3 was recorded under "Second", so its key is {2, 3}; livery 2 of pool 1 is not in the
  // set and goes.
  j.KeepFailures({{2, 3}});
  ASSERT_EQ(j.Failures().size(), 1u);
  EXPECT_EQ(j.Failures()[0].livery_id, 3);
  EXPECT_EQ(j.Recent().size(), 3u) << "what happened stays in the recent list";
}

TEST(JournalTest, KeepsTheLatestTwentyNewestFirst) {
  Journal j;
  // Twenty-five events into a list of twenty push out ids 1 to 5, which leaves 25 at the front and
  // 6 at the back. The arrival counter has no such cap and reaches 25.
  for (int i = 1; i <= 25; ++i) j.Record(Ev(EventKind::kUpdated, i));
  const std::vector<Event> recent = j.Recent();
  ASSERT_EQ(recent.size(), Journal::kRecent);
  EXPECT_EQ(recent.front().livery_id, 25);
  EXPECT_EQ(recent.back().livery_id, 6);
  EXPECT_EQ(j.Arrived(), 25);
}

TEST(JournalTest, ArrivalMessageNamesThePoolsOnceAndIsTakenOnce) {
  // Each case runs on a fresh journal. In the last one "Second" comes first because its arrival
  // did, and its count of 2 plus 1 for the other pool gives 3.
  const struct {
    std::vector<Event> events;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{Ev(EventKind::kShared, 1), Ev(EventKind::kRemoved, 2), Ev(EventKind::kFailed, 3)}, ""},
      {{Ev(EventKind::kInstalled, 1)}, "1 livery arrived from Corvane Squadron. Restart DCS to see it."},
      {{Ev(EventKind::kInstalled, 1), Ev(EventKind::kUpdated, 2), Ev(EventKind::kInstalled, 3)},
       "3 liveries arrived from Corvane Squadron. Restart DCS to see them."},
      {{Ev(EventKind::kInstalled, 1, "Second"), Ev(EventKind::kUpdated, 2),
        Ev(EventKind::kInstalled, 3, "Second")},
       "3 liveries arrived from Second and Corvane Squadron. Restart DCS to see them."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Journal j;
    for (const Event& e : c.events) j.Record(e);
    EXPECT_EQ(j.TakeArrivals(), c.want);
    // The first call emptied the counts, so a second one has nothing to tell.
    EXPECT_EQ(j.TakeArrivals(), "");
  }
}

TEST(JournalTest, EventJsonCarriesWhatThePageShows) {
  Event e = Ev(EventKind::kFailed, 7, "Corvane Squadron", "disk full");
  e.time = std::chrono::system_clock::time_point{};
  base::Json j = e.ToJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Compares the keys in order too, so moving an assignment in Event::ToJson breaks this. The
  // livery id is not among them.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "kind", "aircraft", "name", "version", "pool_id",
                                            "pool", "reason"}));
  EXPECT_EQ(j["kind"], "failed");
  EXPECT_EQ(j["reason"], "disk full");
  EXPECT_EQ(j["pool"], "Corvane Squadron");
  EXPECT_EQ(j["version"], 2);
}

}  // namespace
}  // namespace crv::sync
