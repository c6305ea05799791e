#include "app/handover.h"

#include <thread>

#include "app/loopback.h"
#include "base/format.h"
#include "platform/processes.h"

namespace crv::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Error messageA(int port, const std::string& config_path) {
  return Error(fmt::format(
      "port {} is in use by another program, so Corvane Livery Agent cannot open its page. Close "
      "that program or change ui_port in {} and run this file again",
      port, config_path));
}

Error messageB(const std::string& first_failure) {
  return Error(fmt::format(
      "another Corvane Livery Agent is still running on this PC and would not stop{}. End every "
      "{} in Task Manager, then run this file again",
      first_failure.empty() ? "" : " (" + first_failure + ")", platform::kAgentExecutable));
}

Error messageC(const Error& listing) {
  return Error(fmt::format(
      "could not check for a running Corvane Livery Agent ({}). Quit any corvane icon in the "
      "system tray, end every {} in Task Manager, then run this file again",
      listing.text(), platform::kAgentExecutable));
}

}  // namespace

HandOverHooks HandOverHooks::Real() {
  return {
      .otherAgentPIDs = platform::OtherAgentPIDs,
      .terminatePID = platform::TerminatePID,
      .portFree = app::portFree,
      .postQuit = app::postQuit,
      .now = [] { return std::chrono::steady_clock::now(); },
      .pause = [](milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

HandOverHooks handOverHooks = HandOverHooks::Real();

bool waitFor(const HandOverHooks& hooks, milliseconds limit,
             const std::function<bool()>& condition) {
  const auto deadline = hooks.now() + limit;
  for (;;) {
    if (condition()) return true;
    if (hooks.now() > deadline) return false;
    hooks.pause(milliseconds(100));
  }
}

Result<> stopRunningAgent(int port, const std::string& config_path, const HandOverHooks& hooks) {
  const auto port_free = [&] { return hooks.portFree(port); };
  const auto no_agent = [&] {
    auto pids = hooks.otherAgentPIDs();
    return pids && pids->empty();
  };

  // 1. Who runs now decides how long a polite quit may take.
  auto pids = hooks.otherAgentPIDs();
  if (!pids) return Fail(messageC(pids.error()));
  const bool agents_seen = !pids->empty();

  // 2. Something answers on the port: ask it to quit through its page.
  if (!port_free()) {
    hooks.postQuit(port);
    (void)waitFor(hooks, agents_seen ? seconds(10) : seconds(3), port_free);
  }

  // 3. An agent that closed its page ends its process soon after.
  (void)waitFor(hooks, seconds(2), no_agent);

  // 4. Whatever is left is ended by force.
  pids = hooks.otherAgentPIDs();
  if (!pids) return Fail(messageC(pids.error()));
  std::string first_failure;
  for (const std::uint32_t pid : *pids) {
    if (auto r = hooks.terminatePID(pid); !r && first_failure.empty()) {
      first_failure = r.error().text();
    }
  }
  if (!pids->empty()) (void)waitFor(hooks, seconds(3), no_agent);

  // 5. An agent still listed would not stop.
  pids = hooks.otherAgentPIDs();
  if (!pids) return Fail(messageC(pids.error()));
  if (!pids->empty()) return Fail(messageB(first_failure));

  // 6. No agent is left; whatever still answers on the port is another program.
  if (waitFor(hooks, seconds(5), port_free)) return {};
  return Fail(messageA(port, config_path));
}

}  // namespace crv::app
