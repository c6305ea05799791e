#include "app/startup.h"

#include <stop_token>

#include "app/flags.h"
#include "app/process.h"
#include "base/version.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/host.h"
#include "sync/log.h"

namespace crv::app {
namespace {

// Removes the start-at-logon entry. The entry is written by self-install; until self-install
// exists there is no entry, so nothing is removed and the agent directory is not created.
void uninstallSelf() {}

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

  // 10-11. The sync state, service client, engine and page server are built here, in that
  // order, as they arrive.

  // 12. Tasks: the exit watchdog first, so that every later stop request ends the process.
  std::stop_source run;
  exitWatchdog(run.get_token());

  // 13. The "started" line names the page with a trailing slash and the server URL as stored.
  log->Printf("crv-agent {} started; UI at http://127.0.0.1:{}/; server {}", kVersion, cfg.UIPort,
              cfg.ServerURL);

  // 14-15. Console mode waits for a console signal or the end of the run context. Tray mode
  // will run the tray here; until it exists it waits like console mode.
  platform::WaitForConsoleStop(run.get_token());
  run.request_stop();
  ExitNow(0);
}

}  // namespace crv::app
