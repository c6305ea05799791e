#pragma once

// Single instance: a copy of the agent about to install itself first stops the agent that runs
// on this PC, politely through its page, then by force, and makes sure its port is free.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace crv::app {

// Everything the hand-over reaches outside itself. `handOverHooks` holds the real operations
// for the whole process; tests build their own set (a scripted process list, a fake clock).
struct HandOverHooks {
  // The other agent processes (platform::OtherAgentPIDs) and ending one (platform::TerminatePID).
  std::function<Result<std::vector<std::uint32_t>>()> otherAgentPIDs;
  std::function<Result<>(std::uint32_t)> terminatePID;
  // The port probe and the quit request (loopback.h).
  std::function<bool(int port)> portFree;
  std::function<void(int port)> postQuit;
  // The clock and the pause between two checks of a waited-for condition.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> pause;

  // The real operations.
  static HandOverHooks Real();
};

extern HandOverHooks handOverHooks;

// True as soon as `condition` holds, checked every 100 ms; false once `limit` has passed.
bool waitFor(const HandOverHooks& hooks, std::chrono::milliseconds limit,
             const std::function<bool()>& condition);

// Stops every other agent process and makes sure nothing answers on 127.0.0.1:port. On success
// no other agent runs and the port is free. Otherwise one of three messages for the user:
// the port held by another program (naming `config_path`, where ui_port can be changed), an
// agent that would not stop, or a process list that cannot be read.
Result<> stopRunningAgent(int port, const std::string& config_path,
                          const HandOverHooks& hooks = handOverHooks);

}  // namespace crv::app
