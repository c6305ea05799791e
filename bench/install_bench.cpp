// Installing a livery version, for bench/install.sh, which runs it beside curl fetching the
// same blobs in the same run:
//
//   install_bench URL TOKEN LIVERY_ID WORKDIR [CONNECTIONS]
//       Installs the current version of the livery into WORKDIR/Saved Games/DCS with the
//       engine's own steps (file list, fetching and verifying into staging on CONNECTIONS
//       connections at once, 4 by default, placing, marker, managed record, report), then
//       reconciles it once more with nothing to do.
//
// Prints key=value lines: the install's seconds, bytes fetched and the growth of the process's
// peak resident memory over it in KiB; the seconds of the reconcile that found nothing to do
// (best of five).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/client.h"
#include "bench_support.h"
#include "base/path.h"
#include "base/stop_context.h"
#include "base/version.h"
#include "platform/fs.h"
#include "state/state.h"
#include "sync/download_pool.h"
#include "sync/installer.h"
#include "sync/log.h"
#include "sync/reconciler.h"
#include "sync/trash.h"

namespace {

int Die(const std::string& what) {
  std::fprintf(stderr, "install_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: install_bench URL TOKEN LIVERY_ID WORKDIR [CONNECTIONS]\n");
    return 2;
  }
  const int connections = argc == 6 ? std::atoi(argv[5]) : 4;
  using namespace crv;
  platform::FileSystem& fs = platform::RealFileSystem();
  const std::string token = argv[2];
  const std::int64_t livery_id = std::atoll(argv[3]);
  const std::string work = argv[4];
  const std::string agent_dir = base::path::Join(work, "agent");
  dcs::Root root{"DCS", base::path::Join(work, "Saved Games", "DCS"),
                 base::path::Join(work, "Saved Games", "DCS", "Liveries")};
  if (!fs.MakeDirs(agent_dir, 0755) || !fs.MakeDirs(root.Liveries, 0755)) return Die("folders");

  auto client = api::Client::New(argv[1], [&] { return token; }, kVersion,
                                 platform::NewHttpClient(std::chrono::minutes(10),
                                                         std::chrono::minutes(10)),
                                 fs);
  auto st = state::State::Load(agent_dir, fs);
  if (!st) return Die(st.error().text());
  auto log = sync::Log::NewLog(agent_dir, fs);
  crv::bench::CountingProgress progress;
  sync::Trash trash(fs, base::path::Join(agent_dir, "trash"));
  sync::HeldFiles held(fs, [] { return false; }, base::SleepFor);
  sync::Installer installer(*client, **st, fs, *log, progress, trash, held, agent_dir, kVersion);
  sync::Reconciler reconciler(**st, fs, *log, progress, installer, kVersion);

  auto answer = client->Sync(std::stop_token(), "");
  if (!answer) return Die(answer.error().text());
  const api::SyncPool* pool = nullptr;
  const api::SyncLivery* livery = nullptr;
  for (const auto& p : answer->Pools) {
    for (const auto& l : p.Liveries) {
      if (l.ID == livery_id) pool = &p, livery = &l;
    }
  }
  if (livery == nullptr) return Die("no such livery");

  const long before = crv::bench::PeakKiB();
  const auto start = std::chrono::steady_clock::now();
  const sync::NameClaims names;
  sync::Reconciled first;
  {
    // As a cycle does it: the livery planned with the pool, then reconciled.
    sync::DownloadPool downloads(*client, fs, progress, connections, std::stop_token());
    installer.UseDownloads(&downloads);
    downloads.Prefetch(installer.stagingDir(*livery), livery->VersionID, {});
    first = reconciler.Reconcile(std::stop_token(), {root}, {}, {}, names, *pool, *livery);
    installer.UseDownloads(nullptr);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (first.state != sync::LiveryState::kInstalled) return Die("install failed: see " + log->path());
  const long growth = crv::bench::PeakKiB() - before;

  double idle = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto again = reconciler.Reconcile(std::stop_token(), {root}, {}, {}, names, *pool, *livery);
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
    if (again.state != sync::LiveryState::kInstalled) return Die("the second reconcile did not find it installed");
    idle = std::min(idle, t.count());
  }
  std::printf("install_seconds=%.3f\ninstall_bytes=%lld\ninstall_rss_growth_kib=%ld\nidle_seconds=%.6f\n",
              took.count(), static_cast<long long>(progress.down), growth, idle);
  return 0;
}
