#pragma once

// The chain start-up builds (settings, log, state, client, engine, control server) over files
// held in memory, made once per fuzz process. The Saved Games folder is a real scratch folder
// with one DCS folder and one local livery, so that the folder switch and sharing can match.
// The service address is a closed loopback port: a route that calls the service fails at once.

#include <memory>
#include <string>

#include "api/client.h"
#include "config/config.h"
#include "memory_files.h"
#include "state/state.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "ui/server.h"

namespace crv::fuzz {

struct AgentFixture {
  static AgentFixture& Get();

  MemoryFiles files;
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<sync::Log> log;
  std::unique_ptr<state::State> st;
  std::unique_ptr<api::Client> client;
  std::unique_ptr<sync::Engine> engine;
  std::unique_ptr<ui::Server> server;
  ui::HttpHandler handler;  // the server's routes behind its host check
  std::string host;         // a Host header value the host check accepts
};

}  // namespace crv::fuzz
