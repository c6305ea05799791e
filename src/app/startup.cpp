#include "app/startup.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "api/client.h"
#include "app/agent_lock.h"
#include "app/flags.h"
#include "app/handover.h"
#include "app/install.h"
#include "app/process.h"
#include "app/tray.h"
#include "base/format.h"
#include "base/path.h"
#include "base/version.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/console_attach.h"
#include "platform/host.h"
#include "platform/processes.h"
#include "platform/tray.h"
#include "state/state.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "ui/server.h"

namespace crv::app {
namespace {

// Runs the page server for the life of the agent; fires `bound` once it holds its port. A
// failure while the agent is not stopping (the port is held by another program) ends the agent
// with status 1: without its page it cannot be used.
void pageServerTask(ui::Server& server, const config::Config& cfg, sync::Log& log,
                    std::stop_source run, std::atomic<int>& status, ui::OneShot& bound) {
  auto r = server.Listen(run.get_token(), [&bound] { bound.Fire(); });
  if (r || run.stop_requested()) return;
  log.Printf("local UI failed: {} (another agent running?)", r.error());
  alert(fmt::format(
      "Corvane Livery Agent could not open its page on this PC. Another Corvane Livery Agent is "
      "probably running already: look for a second corvane icon in the system tray (or {} in "
      "Task Manager), quit it, then start the agent again.\n\nDetails: port {}, {}",
      "crv-agent.exe", cfg.UIPort, r.error()));
  status = 1;
  run.request_stop();
}

// Steps 9 to 15: builds the rest of the agent, runs it until it is stopped, and returns the
// exit status once every task has returned and been joined.
int runAgent(config::Config& cfg, platform::FileSystem& fs, const std::string& dir,
             bool console) {
  LogNotice log_notice;
  auto log = sync::Log::NewLog(dir, fs, log_notice.Handler());
  auto st = state::State::Load(dir, fs);
  if (!st) return fatalLogged(st.error(), dir, fs);

  std::string base = cfg.ServerURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = api::Client::New(base, [&cfg] { return cfg.Token(); }, kVersion, fs);
  auto engine = sync::Engine::New(cfg, **st, *client, fs, *log, kVersion, dir);
  std::stop_source run;
  ui::Server server(*engine, kVersion, [run]() mutable { run.request_stop(); });

  // Without the tray the console ends the run: its stop requests are caught from here on.
  const bool tray = !console && platform::Tray::Supported();
  if (!tray) platform::CatchConsoleStop();
  // Made before the engine runs, so that it hears of the arrivals from the first cycle on, and
  // ended after the engine task has been joined.
  std::optional<TrayMode> tray_mode;
  if (tray) {
    tray_mode.emplace(cfg, server, *engine, *log);
    log_notice.RouteTo([&t = *tray_mode](const std::string& text) { t.Balloon(text); });
  }

  std::atomic<int> status{0};
  {
    // Declared in this order, so that the engine task is joined first, then the page-server
    // task, and the watchdog last, once nothing of the agent runs any more.
    ExitWatchdog watchdog(run.get_token(), status);
    // The engine waits for the page's port: a copy that cannot have it (another agent's page
    // holds it) ends without a single cycle, not after one.
    ui::OneShot bound;
    std::jthread server_task([&, run] { pageServerTask(server, cfg, *log, run, status, bound); });
    std::jthread engine_task([&] {
      if (bound.Wait(run.get_token())) engine->Run(run.get_token());
    });

    // The "started" line names the page with a trailing slash and the server URL as stored.
    log->Printf("crv-agent {} started; UI at {}; server {}", kVersion, server.URL(),
                cfg.ServerURL);

    if (tray_mode) {
      tray_mode->Run(run);
    } else {
      // Console mode; also a start without the console flag where there is no tray icon.
      if (!console) openPageIfNotLinked(cfg, server);
      platform::WaitForConsoleStop(run.get_token());
    }
    run.request_stop();
  }
  log_notice.RouteTo({});
  return status.load();
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  // 1. Flags. Output that ends the process goes to the terminal the program was started from.
  const ParseOutcome parsed = ParseFlags(args);
  if (parsed.kind == ParseOutcome::kHelp) {
    platform::UseConsole(platform::ConsoleUse::kPrint);
    platform::WriteStdout(Usage());
    return 0;
  }
  if (parsed.kind == ParseOutcome::kError) {
    platform::UseConsole(platform::ConsoleUse::kPrint);
    platform::WriteStderr(parsed.complaint + "\n" + Usage());
    return 2;
  }
  const Flags& flags = parsed.flags;

  // 2-3. Modes that end at once.
  if (flags.version) {
    platform::UseConsole(platform::ConsoleUse::kPrint);
    platform::WriteStdout(std::string("crv-agent ") + kVersion + "\n");
    return 0;
  }
  if (flags.uninstall) {
    uninstallSelf();
    return 0;
  }
  if (flags.console) platform::UseConsole(platform::ConsoleUse::kRun);
  // 7, decided this early: without the console flag there is no terminal to read a failure
  // of the start-up in (the Windows .exe has none), so failures from here on are shown in a
  // message box as well.
  SetGuiMode(!flags.console);

  // The one real file system; every part below is handed it.
  platform::FileSystem& fs = platform::RealFileSystem();

  // The agent directory, resolved once and handed to every part that keeps files there.
  const std::string dir = config::Dir();
  // A failure that ends the start-up, also written into the agent's log where a run without
  // a terminal leaves its traces.
  auto fail = [&](const Error& e) { return fatalLogged(e, dir, fs); };

  // 6, decided before the settings are read: whether this copy installs itself and hands over
  // decides when it takes the agent directory's lock.
  const std::string exe = platform::ExecutablePath();
  bool install = flags.install;
  if (!install && !flags.console && !exe.empty() && !samePlace(fs, base::path::Dir(exe), dir)) {
    install = true;
  }
  // One agent per agent directory, held to the end of the process. A copy that installs itself
  // takes it only once the agent it replaces has stopped and let go of it (step 8).
  std::unique_ptr<platform::InstanceLock> held;
  auto hold = [&](std::chrono::milliseconds wait) -> Result<> {
    auto taken = holdAgentDir(dir, fs, wait);
    if (!taken) return Fail(taken.error());
    held = std::move(*taken);
    return {};
  };
  if (!install) {
    if (auto r = hold(kStartLockWait); !r) return fail(r.error());
  }

  // 4-5. Settings, and a server URL from the command line stored before anything else runs.
  auto loaded = config::Config::Load(dir, fs);
  if (!loaded) return fail(loaded.error());
  config::Config& cfg = **loaded;
  if (!flags.server.empty()) {
    if (auto r = cfg.SetServerURL(flags.server); !r) return fail(r.error());
  }
  tellNotices(cfg.Notices, dir, fs);

  // 8. Install mode.
  if (install) {
    const std::string target = installedPath(dir);
    const bool foreign = !exe.empty() && !samePlace(fs, exe, target);
    if (foreign) {
      if (auto r = stopRunningAgent(static_cast<int>(cfg.UIPort), cfg.path()); !r) {
        return fail(r.error());
      }
      // Held while the program is replaced, so that no agent starts on the way; let go just
      // before the installed copy starts and takes it.
      if (auto r = hold(kHandOverLockWait); !r) return fail(r.error());
    }
    auto installed = installSelf(exe, dir);
    if (!installed) return fail(installed.error());
    if (foreign) {
      held.reset();
      // The installed copy gets no arguments, so it runs with the tray; it works in the agent
      // directory, not in the folder the download was started from.
      if (auto r = platform::StartProcess(*installed, {}, dir); !r) {
        return fail(r.error().Wrap(
            fmt::format("installed to {} but could not start it", *installed)));
      }
      return 0;
    }
  }

  // 9-15. The installed copy run with -install registers itself above whether or not an agent
  // runs already; only its run waits for the lock.
  if (!held) {
    if (auto r = hold(kStartLockWait); !r) return fail(r.error());
  }
  return runAgent(cfg, fs, dir, flags.console);
}

}  // namespace crv::app
