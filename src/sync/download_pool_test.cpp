// The download pool against the development service: several blobs in flight, a connection
// lost midway, a cancelled cycle, and the order in which liveries complete.

#include "sync/download_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/path.h"
#include "platform/sha256.h"
#include "sync/conflict_error.h"
#include "testing/sync_world.h"

namespace crv::sync {
namespace {

using testing::Bytes;
using testing::DevFile;

constexpr char kBlobs[] = "/api/v1/agent/blobs/";

// A published livery as the pool sees it: its version, staging folder and contents.
struct Planned {
  std::int64_t version_id = 0;
  std::string staging;
  std::vector<DevFile> files;
  std::vector<WantedBlob> blobs;
};

class DownloadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    CRV_NEED_DEVSERVICE(url);
    ASSERT_TRUE(w_.Start(url));
  }
  void TearDown() override {
    if (w_.service) static_cast<void>(w_.service->ClearFaults());
  }

  // Publishes `name` with `count` files of `size` bytes each (distinct contents).
  Planned Publish(const std::string& name, int count, std::size_t size, int seed) {
    Planned p;
    for (int i = 0; i < count; ++i) {
      p.files.push_back({"textures/t" + std::to_string(i) + ".dds", Bytes(size, seed * 100 + i)});
      p.blobs.push_back(
          {platform::Sha256Hex(p.files.back().content), static_cast<std::int64_t>(size)});
    }
    auto v = w_.Publish("F-16C_50", name, p.files);
    EXPECT_TRUE(v) << v.error().text();
    p.version_id = v ? v->version_id : 0;
    p.staging = base::path::Join(w_.agent_dir, "staging", "F-16C_50", name);
    return p;
  }
  // The requests whose path starts with `prefix`, refused ones included.
  std::size_t Asked(const std::string& prefix) {
    auto r = w_.service->Requests(prefix);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->size() : 0;
  }

  testing::SyncWorld w_;
};

TEST_F(DownloadPoolTest, AConnectionLostMidBlobIsContinuedWhileTheRestFinish) {
  const Planned p = Publish("Blue", 6, 100'000, 1);
  const std::string cut = std::string(kBlobs) + p.blobs[2].hash;
  ASSERT_TRUE(w_.service->AddFault(
      {{"kind", "truncate"}, {"path_prefix", cut}, {"bytes", 40'000}, {"count", 1}}));

  DownloadPool pool(*w_.client, w_.fs, w_.progress, 4, std::stop_token());
  auto got = pool.Fetch(std::stop_token(), p.staging, p.version_id, p.blobs, 0);
  ASSERT_TRUE(got) << got.error().text();

  ASSERT_EQ(got->size(), p.blobs.size());
  for (std::size_t i = 0; i < p.blobs.size(); ++i) {
    const StagedBlob& s = got->at(p.blobs[i].hash);
    EXPECT_EQ(s.path, base::path::Join(p.staging, p.blobs[i].hash));
    EXPECT_EQ(*w_.fs.ReadFile(s.path), p.files[i].content) << i;
    EXPECT_EQ(s.moved, 100'000) << i;  // the cut one: 40,000 then the other 60,000
  }
  // The cut blob was asked for again from where the first answer ended; every other once.
  auto again = w_.Requests(cut);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[1]["headers"]["Range"], "bytes=40000-");
  EXPECT_EQ(Asked(kBlobs), p.blobs.size() + 1);
  EXPECT_EQ(w_.progress.bytes_down(), 600'000);
}

TEST_F(DownloadPoolTest, ABlobThatFailsTwiceFailsItsLiveryAfterTheOthersLanded) {
  const Planned p = Publish("Blue", 4, 10'000, 2);
  const std::string bad = std::string(kBlobs) + p.blobs[1].hash;
  ASSERT_TRUE(w_.service->AddFault(
      {{"kind", "status"}, {"status", 503}, {"path_prefix", bad}, {"count", 2}}));

  DownloadPool pool(*w_.client, w_.fs, w_.progress, 2, std::stop_token());
  auto got = pool.Fetch(std::stop_token(), p.staging, p.version_id, p.blobs, 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("blob " + shortHash(p.blobs[1].hash) + ": "))
      << got.error().text();
  EXPECT_NE(got.error().text().find("503"), std::string::npos) << got.error().text();
  EXPECT_EQ(Asked(bad), 2u);
  for (std::size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(*w_.fs.ReadFile(base::path::Join(p.staging, p.blobs[i].hash)), p.files[i].content);
  }
}

TEST_F(DownloadPoolTest, ACancelledCycleStopsEveryTransfer) {
  std::vector<Planned> liveries;
  for (int i = 0; i < 3; ++i)
    liveries.push_back(Publish("L" + std::to_string(i), 2, 300'000, 10 + i));
  // A line so slow that no blob could finish while the test runs.
  ASSERT_TRUE(w_.service->AddFault(
      {{"kind", "throttle"}, {"path_prefix", kBlobs}, {"bytes_per_second", 2000}, {"count", -1}}));
  std::stop_source cycle;
  auto pool = std::make_unique<DownloadPool>(*w_.client, w_.fs, w_.progress, 4, cycle.get_token());
  for (const Planned& p : liveries) pool->Prefetch(p.staging, p.version_id, {});

  std::optional<Result<std::map<std::string, StagedBlob>>> got;
  std::jthread installer([&] {
    got = pool->Fetch(cycle.get_token(), liveries[0].staging, liveries[0].version_id,
                      liveries[0].blobs, 0);
  });
  // Four transfers under way: bytes of four blobs are in staging.
  auto in_flight = [&] {
    int started = 0;
    for (const Planned& p : liveries) {
      for (const WantedBlob& b : p.blobs) {
        auto info = w_.fs.Lstat(base::path::Join(p.staging, b.hash));
        started += info && info->size > 0 ? 1 : 0;
      }
    }
    return started;
  };
  while (in_flight() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const auto asked = std::chrono::steady_clock::now();
  cycle.request_stop();
  installer.join();
  pool.reset();  // joins every worker
  const auto took = std::chrono::steady_clock::now() - asked;

  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(kCancelled)) << got->error().text();
  EXPECT_EQ(in_flight(), 4);  // nothing more was started
  // Each blob would have needed two and a half minutes more.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(DownloadPoolTest, LiveriesAreFetchedOneAfterAnotherInTheOrderPlanned) {
  std::vector<Planned> liveries;
  for (int i = 0; i < 5; ++i) {
    liveries.push_back(Publish("L" + std::to_string(i), 3, 2'000, 20 + i));
  }
  // One connection puts the workers' order on the wire as it is: with more, each worker takes
  // the next task by the same rule.
  DownloadPool pool(*w_.client, w_.fs, w_.progress, 1, std::stop_token());
  for (const Planned& p : liveries) pool.Prefetch(p.staging, p.version_id, {});
  // The installer reaches them in order; each was fetched ahead while it waited for the one
  // before.
  for (const Planned& p : liveries) {
    auto got = pool.Fetch(std::stop_token(), p.staging, p.version_id, p.blobs, 0);
    ASSERT_TRUE(got) << got.error().text();
    pool.Forget(p.staging);
  }

  // Each livery's list, then all of its contents, before the next livery's list.
  auto asked = w_.Requests("/api/v1/agent/");
  ASSERT_TRUE(asked);
  std::vector<std::string> paths;
  for (const base::Json& r : *asked) {
    const std::string path = r["path"];
    if (path.starts_with(kBlobs) || path.starts_with("/api/v1/agent/versions/")) {
      paths.push_back(path);
    }
  }
  ASSERT_EQ(paths.size(), 20u);
  for (std::size_t i = 0; i < liveries.size(); ++i) {
    SCOPED_TRACE("livery " + std::to_string(i));
    EXPECT_EQ(paths[i * 4],
              "/api/v1/agent/versions/" + std::to_string(liveries[i].version_id) + "/files");
    std::set<std::string> got(paths.begin() + static_cast<std::ptrdiff_t>(i * 4 + 1),
                              paths.begin() + static_cast<std::ptrdiff_t>(i * 4 + 4));
    std::set<std::string> want;
    for (const WantedBlob& b : liveries[i].blobs) want.insert(std::string(kBlobs) + b.hash);
    EXPECT_EQ(got, want);
  }
}

TEST_F(DownloadPoolTest, APlanFetchesOnlyWhatTheFolderLacksAndHandsItsListOver) {
  Planned p = Publish("Blue", 3, 5'000, 30);
  DownloadPool pool(*w_.client, w_.fs, w_.progress, 4, std::stop_token());
  // The folder holds the first content at its path already, and an old content at the second.
  pool.Prefetch(p.staging, p.version_id,
                {{p.files[0].path, p.blobs[0].hash}, {p.files[1].path, std::string(64, 'a')}});
  auto files = pool.TakeFiles(p.staging, p.version_id);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_FALSE(pool.TakeFiles(p.staging, p.version_id)) << "handed over once";

  const std::vector<WantedBlob> lacking(p.blobs.begin() + 1, p.blobs.end());
  auto got = pool.Fetch(std::stop_token(), p.staging, p.version_id, lacking, 5'000);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(Asked(std::string(kBlobs) + p.blobs[0].hash), 0u);
  EXPECT_EQ(Asked(kBlobs), 2u);
  EXPECT_EQ(Asked("/api/v1/agent/versions/"), 1u);
}

}  // namespace
}  // namespace crv::sync
