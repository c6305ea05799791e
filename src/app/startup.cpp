#include "app/startup.h"

#include <stop_token>
#include <thread>

#include "app/flags.h"
#include "app/process.h"
#include "base/version.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/host.h"
#include "api/client.h"
#include "base/format.h"
#include "state/state.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "ui/server.h"

namespace crv::app {
namespace {

// Removes the start-at-logon entry. The entry is written by self-install; until self-install
// exists there is no entry, so nothing is removed and the agent directory is not created.
void uninstallSelf() {}

// Runs the page server for the life of the agent. A failure while the agent is not stopping
// (the port is held by another program) is fatal: without its page the agent cannot be used.
void pageServerTask(ui::Server& server, const config::Config& cfg, sync::Log& log,
                    std::stop_token run) {
  auto r = server.Listen(run);
  if (r || run.stop_requested()) return;
  log.Printf("local UI failed: {} (another agent running?)", r.error());
  alert(fmt::format(
      "Corvane Livery Agent could not open its page on this PC. Another Corvane Livery Agent is "
      "probably running already: look for a second corvane icon in the system tray (or {} in "
      "Task Manager), quit it, then start the agent again.\n\nDetails: port {}, {}",
      "crv-agent.exe", cfg.UIPort, r.error()));
  ExitNow(1);
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  // 1. Flags.
  const ParseOutcome parsed = ParseFlags(args);
  if (parsed.kind == ParseOutcome::kHelp) {
    platform::WriteStdout(Usage());
    return 0;
  }
  if (parsed.kind == ParseOutcome::kError) {
    platform::WriteStderr(parsed.complaint + "\n" + Usage());
    return 2;
  }
  const Flags& flags = parsed.flags;

  // 2-3. Modes that end at once.
  if (flags.version) {
    platform::WriteStdout(std::string("crv-agent ") + kVersion + "\n");
    return 0;
  }
  if (flags.uninstall) {
    uninstallSelf();
    return 0;
  }

  // 4-5. Settings, and a server URL from the command line stored before anything else runs.
  auto loaded = config::Config::Load();
  if (!loaded) fatal(loaded.error());
  config::Config& cfg = **loaded;
  if (!flags.server.empty()) {
    if (auto r = cfg.SetServerURL(flags.server); !r) fatal(r.error());
  }

  // 6-8. Self-install and hand-over. Until the installer exists every start runs in place, as
  // console mode does: this is the seam where a foreign copy will hand over to the installed
  // one.
  SetGuiMode(!flags.console);

  // 9. The agent log.
  auto log = sync::Log::NewLog(config::Dir());

  // 10. The sync state.
  auto st = state::State::Load(config::Dir());
  if (!st) fatal(st.error());

  // 11. Service client, engine, run context, page server.
  std::string base = cfg.ServerURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = api::Client::New(base, [&cfg] { return cfg.Token(); }, kVersion);
  auto engine = sync::Engine::New(cfg, **st, *client, platform::RealFileSystem(), *log, kVersion);
  std::stop_source run;
  ui::Server server(*engine, kVersion, [run]() mutable { run.request_stop(); });

  // 12. Tasks: the exit watchdog first, so that every later stop request ends the process.
  exitWatchdog(run.get_token());
  std::thread([&server, &cfg, &log, token = run.get_token()] {
    pageServerTask(server, cfg, *log, token);
  }).detach();
  std::thread([&engine, token = run.get_token()] { engine->Run(token); }).detach();

  // 13. The "started" line names the page with a trailing slash and the server URL as stored.
  log->Printf("crv-agent {} started; UI at {}; server {}", kVersion, server.URL(), cfg.ServerURL);

  // 14-15. Console mode waits for a console signal or the end of the run context. Tray mode
  // will run the tray here; until it exists it waits like console mode.
  platform::WaitForConsoleStop(run.get_token());
  run.request_stop();
  ExitNow(0);
}

}  // namespace crv::app
