// The publishing step end to end, for bench/publish.sh, which runs it beside curl sending the
// same chunks in the same run:
//
//   publish_bench URL TOKEN POOL FOLDER AGENT_DIR
//       Shares FOLDER (a livery folder; its last two path elements are taken as aircraft and
//       name) into POOL with a fresh state in AGENT_DIR and runs one publishing pass: the
//       folder's manifest with every file hashed, an upload session, the blobs in 50 MiB
//       chunks, their completion and the commit.
//
// Prints key=value lines: seconds of the pass, bytes sent, versions published, and the growth
// of the process's peak resident memory over the pass in KiB.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/client.h"
#include "bench_support.h"
#include "base/path.h"
#include "base/version.h"
#include "platform/fs.h"
#include "state/state.h"
#include "sync/log.h"
#include "sync/publisher.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: publish_bench URL TOKEN POOL FOLDER AGENT_DIR\n");
    return 2;
  }
  const std::string token = argv[2];
  auto client = crv::api::Client::New(
      argv[1], [&] { return token; }, crv::kVersion, crv::platform::RealFileSystem());
  const std::string folder = crv::base::path::Clean(argv[4]);
  auto st = crv::state::State::Load(argv[5], crv::platform::RealFileSystem());
  if (!st) {
    std::fprintf(stderr, "publish_bench: %s\n", st.error().text().c_str());
    return 1;
  }
  auto log = crv::sync::Log::NewLog(argv[5], crv::platform::RealFileSystem());
  {
    std::lock_guard lock(**st);
    crv::state::Share share;
    share.PoolID = std::atoll(argv[3]);
    share.Aircraft = crv::base::path::Base(crv::base::path::Dir(folder));
    share.Name = crv::base::path::Base(folder);
    share.Path = folder;
    (*st)->Shares.push_back(share);
  }
  auto answer = client->Sync(std::stop_token(), "");
  if (!answer) {
    std::fprintf(stderr, "publish_bench: sync: %s\n", answer.error().text().c_str());
    return 1;
  }
  crv::bench::CountingProgress progress;
  crv::sync::Publisher publisher(*client, **st, crv::platform::RealFileSystem(), *log, progress);

  const long before = crv::bench::PeakKiB();
  const auto start = std::chrono::steady_clock::now();
  const int published = publisher.Run(std::stop_token(), *answer);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const long growth = crv::bench::PeakKiB() - before;
  if (published != 1) {
    for (const std::string& line : log->Tail(10)) std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  std::printf("publish_seconds=%.3f\npublish_bytes=%lld\npublish_rss_growth_kib=%ld\n",
              took.count(), static_cast<long long>(progress.up), growth);
  return 0;
}
