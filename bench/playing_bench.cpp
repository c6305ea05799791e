// One sync cycle of the real engine that installs a livery version, for bench/playing.sh,
// which runs it with and without a stand-in for the game running and beside a CPU-bound peer:
//
//   playing_bench URL TOKEN AGENT_DIR KIBPS
//       Runs the engine over AGENT_DIR (the DCS folders are found as the agent finds them; the
//       driver points CRV_SAVED_GAMES at its own folder) with "while_playing_kbps" KIBPS, asks
//       for one cycle and waits until it has ended with every pool livery installed.
//
// Prints key=value lines: the cycle's seconds, the bytes downloaded, whether the engine saw
// the game and the download limit it applied (KiB/s, 0 for none).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>

#include "api/client.h"
#include "base/version.h"
#include "config/config.h"
#include "platform/fs.h"
#include "state/state.h"
#include "sync/engine.h"
#include "sync/log.h"

namespace {

int Die(const std::string& what) {
  std::fprintf(stderr, "playing_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: playing_bench URL TOKEN AGENT_DIR KIBPS\n");
    return 2;
  }
  using namespace crv;
  using namespace std::chrono_literals;
  platform::FileSystem& fs = platform::RealFileSystem();
  const std::string agent_dir = argv[3];
  if (!fs.MakeDirs(agent_dir, 0755)) return Die("agent folder");
  auto cfg = config::Config::Load(agent_dir, fs);
  if (!cfg) return Die(cfg.error().text());
  (*cfg)->ServerURL = argv[1];
  (*cfg)->WhilePlayingKbps = std::atoll(argv[4]);
  if (auto r = (*cfg)->SetToken(argv[2]); !r) return Die(r.error().text());
  const std::string token = argv[2];
  auto client = api::Client::New(argv[1], [&] { return token; }, kVersion,
                                 platform::NewHttpClient(10min, 10min), fs);
  auto st = state::State::Load(agent_dir, fs);
  if (!st) return Die(st.error().text());
  auto log = sync::Log::NewLog(agent_dir, fs);

  sync::Timing timing;
  timing.first_cycle = 0s;
  auto engine = sync::Engine::New(**cfg, **st, *client, fs, *log, kVersion, agent_dir, timing);
  const auto started = std::chrono::steady_clock::now();
  std::jthread loop([&](std::stop_token run) { engine->Run(run); });
  sync::Status s;
  bool slowed = false;
  std::int64_t limit = 0;
  for (;;) {
    std::this_thread::sleep_for(50ms);
    s = engine->Status();
    if (s.SlowedKbps) {
      slowed = true;
      limit = *s.SlowedKbps;
    }
    if (s.LastSync && !s.Running) break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  loop.request_stop();
  loop.join();
  if (!s.LastError.empty()) return Die("the cycle failed: " + s.LastError);
  if (s.Installed < 1 || s.Pending != 0) return Die("the livery was not installed");
  std::printf("cycle_seconds=%.3f\nbytes_down=%lld\ngame_seen=%d\nlimit_kibps=%lld\n", seconds,
              static_cast<long long>(s.BytesDown), s.GameRunning || slowed ? 1 : 0,
              static_cast<long long>(slowed ? limit : 0));
  return 0;
}
