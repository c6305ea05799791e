#include "app/install.h"

#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "platform/autostart.h"
#include "platform/processes.h"

namespace crv::app {

using std::chrono::milliseconds;

std::string installedPath(const std::string& dir) {
  return base::path::Join(dir, platform::kAgentExecutable);
}

bool samePlace(platform::FileSystem& fs, const std::string& a, const std::string& b) {
  auto ia = fs.Stat(a);
  auto ib = fs.Stat(b);
  if (ia && ib && ia->id && ib->id) return *ia->id == *ib->id;
  // One of them is missing (then they differ) or tells no identity.
  if (ia.has_value() != ib.has_value()) return false;
  return base::path::DirKey(a) == base::path::DirKey(b);
}

InstallHooks InstallHooks::Real() {
  return {
      .fs = &platform::RealFileSystem(),
      .setStartAtLogon = platform::SetStartAtLogon,
      .now = [] { return std::chrono::steady_clock::now(); },
      .pause = [](milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

Result<std::string> installSelf(const std::string& exe, const std::string& dir,
                                const InstallHooks& hooks) {
  platform::FileSystem& fs = *hooks.fs;
  if (exe.empty()) return Fail("could not find the path of the running program");
  if (auto r = fs.MakeDirs(dir, 0700); !r) return Fail(r.error());
  const std::string target = installedPath(dir);

  if (!samePlace(fs, exe, target)) {
    auto bytes = fs.ReadFile(exe);
    if (!bytes) return Fail(bytes.error());
    const std::string fresh = target + ".new";
    const std::string old = target + ".old";
    if (auto r = fs.WriteFile(fresh, *bytes, 0755); !r) return Fail(r.error());
    // On the disk before it takes the program's name: after a power cut the start-at-logon
    // entry must not find an empty file there.
    if (auto r = fs.Sync(fresh); !r) {
      (void)fs.RemoveFile(fresh);
      return Fail(r.error());
    }

    const auto deadline = hooks.now() + std::chrono::seconds(5);
    bool aside = false;  // the previous executable is under the ".old" name now
    for (;;) {
      if (!aside) {
        (void)fs.RemoveFile(old);
        aside = fs.Rename(target, old).has_value();
      }
      auto placed = fs.Rename(fresh, target);
      if (placed) break;
      // The previous executable goes back under its name at once, so that the start-at-logon
      // entry keeps pointing at a program whatever happens next. Should that fail, the ".old"
      // file is the only copy left: it is neither removed nor moved by the next attempt.
      if (aside && fs.Rename(old, target)) aside = false;
      if (hooks.now() > deadline) {
        (void)fs.RemoveFile(fresh);
        return Fail(placed.error().Wrap(
            fmt::format("could not replace {} (is the old agent still running?)", target)));
      }
      hooks.pause(milliseconds(200));
    }
    (void)fs.Sync(dir);  // the new name on the disk too; the program is in place either way
  }

  if (auto r = hooks.setStartAtLogon(target); !r) return Fail(r.error());
  return target;
}

void uninstallSelf() { platform::RemoveStartAtLogon(); }

}  // namespace crv::app
