/*
 * Runs stopRunningAgent and waitFor against a simulated PC and checks the exact order of quit
 * requests and forced ends, the virtual time spent and the full failure text. FakePC lends its
 * state to the code under test through HandOverHooks: asking for a quit or ending a process sets
 * end times, pausing moves the clock, and the process list and the port state are worked out
 * afresh from both. No real process, port or sleep is involved, so the times can be compared for
 * equality.
 */
#include "app/handover.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/processes.h"

namespace crv::app {
namespace {

using std::chrono::milliseconds;

// A PC in virtual time: agent processes that behave as scripted, a port, and a clock that
// moves only when the hand-over pauses, so every wait of the hand-over can be read off exactly.
struct FakePC {
  enum Agent {
    kQuitsWhenAsked,    // closes its page 300 ms after the quit request, ends 500 ms later
    kClosesPageOnly,    // closes its page when asked, but its process hangs
    kHangsWithoutPage,  // no page; ends only by force
    kCannotBeEnded,     // no page; ending it is refused
  };

  std::map<std::uint32_t, Agent> agents;
  std::map<std::uint32_t, long> ended_at;  // virtual ms
  bool port_held_by_other_program = false;
  bool listing_fails_at_start = false;
  bool listing_fails_later = false;

  long now = 0;  // virtual ms
  long quit_at = -1;
  int listings = 0;
  std::vector<std::string> events;

  // A process without an end time is alive. An end at the current instant already counts, so one
  // ended by force at 2100 is absent from a listing taken at 2100, with no pause between.
  bool Alive(std::uint32_t pid) const {
    auto e = ended_at.find(pid);
    return e == ended_at.end() || now < e->second;
  }
  // The page is derived, not stored. With a quit request at 0 it is open at 299 ms and closed at
  // 300; while quit_at is still -1 it stays open as long as its process lives.
  bool PageOpen() const {
    if (port_held_by_other_program) return true;
    for (const auto& [pid, kind] : agents) {
      if (!Alive(pid) || kind == kHangsWithoutPage || kind == kCannotBeEnded) continue;
      if (quit_at < 0 || now < quit_at + 300) return true;
    }
    return false;
  }

  // The hooks capture this object by pointer, so it must stay in place and outlive them.
  HandOverHooks Hooks() {
    const auto start = std::chrono::steady_clock::time_point();
    return {
        .otherAgentPIDs = [this]() -> Result<std::vector<std::uint32_t>> {
          ++listings;
          // The first listing has its own switch, so a case can let the hand-over see the agents
          // once and then lose sight of them.
          if ((listings == 1 && listing_fails_at_start) || (listings > 1 && listing_fails_later)) {
            return Fail("process snapshot: Access is denied.");
          }
          std::vector<std::uint32_t> pids;
          // The map yields ascending process ids, which is why the cases may expect 7 to be ended
          // before 8 or 9.
          for (const auto& [pid, kind] : agents) {
            if (Alive(pid)) pids.push_back(pid);
          }
          return pids;
        },
        .terminatePID = [this](std::uint32_t pid) -> Result<> {
          // Recorded before the outcome is decided, so a refused attempt shows up among the events
          // too.
          events.push_back("terminate " + std::to_string(pid) + " at " + std::to_string(now));
          if (agents.at(pid) == kCannotBeEnded) {
            return Fail("open process " + std::to_string(pid) + ": Access is denied.");
          }
          ended_at[pid] = now;
          return {};
        },
        .portFree = [this](int port) {
          EXPECT_EQ(port, 48600);
          return !PageOpen();
        },
        .postQuit = [this](int) {
          events.push_back("quit at " + std::to_string(now));
          quit_at = now;
          for (const auto& [pid, kind] : agents) {
            // Only this kind gets an end time from the request; kClosesPageOnly loses its page
            // through quit_at alone and lives until terminatePID.
            if (kind == kQuitsWhenAsked) ended_at[pid] = now + 800;
          }
        },
        .now = [this, start] { return start + milliseconds(now); },
        .pause = [this](milliseconds d) { now += static_cast<long>(d.count()); },
    };
  }
};

TEST(HandOverTest, WaitsAndMessages) {
  const std::string config = "C:\\Users\\pilot\\AppData\\Local\\Corvane\\CRV\\config.json";
  const std::string exe = platform::kAgentExecutable;
  const std::string message_a =
      "port 48600 is in use by another program, so Corvane Livery Agent cannot open its page. "
      "Close that program or change ui_port in " + config + " and run this file again";
  // A wait that runs out costs 100 ms more than its limit, because it ends at the first check past
  // the limit. Hence 2100 for the 2 s wait; 300 until the page closes plus 2100 gives 2400; 2100
  // plus 3100 gives 5200; 3100 plus 5100 gives 8200.
  const struct {
    const char* name;
    std::map<std::uint32_t, FakePC::Agent> agents;
    bool port_held, listing_fails_at_start, listing_fails_later;
    std::vector<std::string> events;
    long elapsed_ms;
    std::string failure;  // empty: success
  } cases[] = {
      {"no agent, port free: nothing to wait for", {}, false, false, false, {}, 0, ""},
      {"an agent that quits when asked: 10 s limit, it is gone after 800 ms, nothing is ended",
       {{7, FakePC::kQuitsWhenAsked}}, false, false, false, {"quit at 0"}, 800, ""},
      {"an agent whose process hangs after its page closed: 2 s wait, then ended by force",
       {{7, FakePC::kClosesPageOnly}}, false, false, false, {"quit at 0", "terminate 7 at 2400"},
       2400, ""},
      {"an agent without a page: no quit request, ended after the 2 s wait",
       {{7, FakePC::kHangsWithoutPage}, {9, FakePC::kHangsWithoutPage}}, false, false, false,
       {"terminate 7 at 2100", "terminate 9 at 2100"}, 2100, ""},
      {"an agent that cannot be ended: 2 s and 3 s waits, message B with the first failure",
       {{7, FakePC::kCannotBeEnded}, {8, FakePC::kHangsWithoutPage}}, false, false, false,
       {"terminate 7 at 2100", "terminate 8 at 2100"}, 5200,
       "another Corvane Livery Agent is still running on this PC and would not stop (open "
       "process 7: Access is denied.). End every " + exe + " in Task Manager, then run this file "
       "again"},
      {"another program holds the port: 3 s after the quit request, then 5 s, message A", {},
       true, false, false, {"quit at 0"}, 8200, message_a},
      {"the process list cannot be read: message C at once", {{7, FakePC::kQuitsWhenAsked}},
       false, true, false, {}, 0,
       "could not check for a running Corvane Livery Agent (process snapshot: Access is "
       "denied.). Quit any corvane icon in the system tray, end every " + exe + " in Task "
       "Manager, then run this file again"},
      {"the list fails after the quit: message C", {{7, FakePC::kQuitsWhenAsked}}, false, false,
       true, {"quit at 0"}, 2400,
       "could not check for a running Corvane Livery Agent (process snapshot: Access is "
       "denied.). Quit any corvane icon in the system tray, end every " + exe + " in Task "
       "Manager, then run this file again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own PC, since the clock, the listing count and the end times carry over
    // between calls.
    FakePC pc;
    pc.agents = c.agents;
    pc.port_held_by_other_program = c.port_held;
    pc.listing_fails_at_start = c.listing_fails_at_start;
    pc.listing_fails_later = c.listing_fails_later;
    const Result<> r = stopRunningAgent(48600, config, pc.Hooks());
    EXPECT_EQ(pc.events, c.events);
    EXPECT_EQ(pc.now, c.elapsed_ms);
    if (c.failure.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      // Stops the whole test on an unexpected success, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.failure);
    }
  }
}

TEST(HandOverTest, WaitForChecksEvery100MillisecondsUntilTheLimitHasPassed) {
  FakePC pc;
  const HandOverHooks hooks = pc.Hooks();
  int checks = 0;
  // The comma expression counts the check and then yields false, so the condition is never met.
  // The check at 1000 ms does not yet end the wait; the one at 1100 does.
  EXPECT_FALSE(waitFor(hooks, milliseconds(1000), [&] { return ++checks, false; }));
  EXPECT_EQ(checks, 12);  // at 0, 100, ..., 1100 ms
  EXPECT_EQ(pc.now, 1100);
  checks = 0;
  // The clock goes on from 1100, so the three checks fall at 1100, 1200 and 1300, and success
  // returns without another pause.
  EXPECT_TRUE(waitFor(hooks, milliseconds(1000), [&] { return ++checks == 3; }));
  EXPECT_EQ(pc.now, 1300);
}

}  // namespace
}  // namespace crv::app
