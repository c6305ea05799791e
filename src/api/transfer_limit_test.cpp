// The time limits of blob transfers against the development service, with the limits made
// short: a chunk or blob that stops moving is abandoned after the stall limit, while one that
// keeps moving slowly is never cut by the overall limit, which still holds for other calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "api/client.h"
#include "base/version.h"
#include "platform/sha256.h"
#include "testing/devservice.h"
#include "testing/temp_dir.h"

namespace crv::api {
namespace {

using namespace std::chrono_literals;

std::string Bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 131) % 251);
  return s;
}

class TransferLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    CRV_NEED_DEVSERVICE(url);
    url_ = url;
    service_ = std::make_unique<testing::DevService>(url);
    auto device = service_->NewLinkedDevice();
    ASSERT_TRUE(device) << device.error().text();
    device_ = *device;
  }

  // Bytes(n, seed) marked with this test's pool: the service keeps every blob it was given, and
  // an upload of content an earlier test stored would need no chunk.
  std::string Own(std::size_t n, char seed) const {
    std::string s = Bytes(n, seed);
    const std::string mark = "pool " + std::to_string(device_.pool_id) + " ";
    s.replace(0, std::min(mark.size(), n), mark, 0, std::min(mark.size(), n));
    return s;
  }

  std::unique_ptr<Client> WithLimits(std::chrono::milliseconds overall,
                                     std::chrono::milliseconds stall) {
    return Client::New(
        url_, [this] { return device_.token; }, kVersion, platform::NewHttpClient(overall, stall),
        platform::RealFileSystem());
  }
  // An open session for one blob of the given content; returns its id.
  std::string OpenFor(Client& client, const std::string& name, const std::string& content) {
    const std::vector<VersionFile> files = {{"description.lua", platform::Sha256Hex(content),
                                             static_cast<std::int64_t>(content.size())}};
    auto opened = client.UploadOpen(none_, device_.pool_id, "A-10CII", name, files);
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? opened->SessionID : "";
  }
  // A published blob of the given content; returns its hash.
  std::string Published(const std::string& name, const std::string& content) {
    auto v = service_->Publish(device_.pool_id, device_.account_id, "A-10CII", name,
                               {{"description.lua", content}});
    EXPECT_TRUE(v) << v.error().text();
    return platform::Sha256Hex(content);
  }

  std::string url_;
  std::unique_ptr<testing::DevService> service_;
  testing::DevDevice device_;
  testing::TempDir dir_;
  std::stop_token none_;
};

TEST_F(TransferLimitTest, TransferThatStopsMovingIsAbandonedAfterTheStallLimit) {
  // The overall limit is far away: only the stall limit can end these requests.
  auto client = WithLimits(10min, 1s);
  const std::string chunk = Own(2000, 'c');
  const std::string session = OpenFor(*client, "Stalled", chunk);
  const std::string blob = Bytes(3000, 'd');
  const std::string hash = Published("Stalled blob", blob);

  // The service holds each answer back for 20 seconds.
  for (const char* method : {"PUT", "GET"}) {
    ASSERT_TRUE(service_->AddFault({{"kind", "delay"},
                                    {"delay_ms", 20000},
                                    {"method", method},
                                    {"path_prefix", "/api/v1/agent/"}}));
  }
  auto put = client->PutChunk(none_, session, platform::Sha256Hex(chunk), 0, 1, chunk);
  ASSERT_FALSE(put);
  EXPECT_FALSE(put.error().Is(kCancelled));
  EXPECT_EQ(FindError(put.error()), nullptr) << put.error().text();

  auto got = client->DownloadBlob(none_, hash, dir_.Join("blob"), 3000);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(kCancelled));
  EXPECT_EQ(FindError(got.error()), nullptr) << got.error().text();
}

TEST_F(TransferLimitTest, SlowTransferThatKeepsMovingOutlastsTheOverallLimit) {
  // Each transfer takes about three seconds at the throttled rate: longer than the overall
  // limit and than the stall limit, which therefore must count from the last byte that moved.
  // An upload is seen to move only as the system's socket buffers (several MB on loopback)
  // take more, so the rate is high enough for their last filling to drain well within the
  // stall limit.
  auto client = WithLimits(1s, 2s);
  constexpr std::size_t kSize = 24 << 20;
  const std::string blob = Own(kSize, 'e');
  const std::string hash = platform::Sha256Hex(blob);
  const std::string session = OpenFor(*client, "Slow", blob);
  for (const char* method : {"PUT", "GET"}) {
    ASSERT_TRUE(service_->AddFault({{"kind", "throttle"},
                                    {"bytes_per_second", 8 << 20},
                                    {"method", method},
                                    {"path_prefix", "/api/v1/agent/"}}));
  }
  auto put = client->PutChunk(none_, session, hash, 0, 1, blob);
  ASSERT_TRUE(put) << put.error().text();
  ASSERT_TRUE(client->CompleteBlob(none_, session, hash, 1));
  ASSERT_TRUE(client->Commit(none_, session));

  // The blob comes back down as slowly.
  auto got = client->DownloadBlob(none_, hash, dir_.Join("blob"), kSize);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(dir_.ReadFile("blob") == blob);

  // Every other call keeps the overall limit.
  ASSERT_TRUE(service_->AddFault(
      {{"kind", "delay"}, {"delay_ms", 3000}, {"path_prefix", "/api/v1/agent/hello"}}));
  auto hello = client->Hello(none_, {});
  ASSERT_FALSE(hello);
  EXPECT_FALSE(hello.error().Is(kCancelled));
  EXPECT_EQ(FindError(hello.error()), nullptr) << hello.error().text();
}

}  // namespace
}  // namespace crv::api
