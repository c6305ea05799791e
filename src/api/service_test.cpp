// Every call of the client over real HTTP against the development service.

#include <gtest/gtest.h>

#include <algorithm>

#include "api/client.h"
#include "base/version.h"
#include "platform/sha256.h"
#include "testing/devservice.h"
#include "testing/temp_dir.h"

namespace crv::api {
namespace {

constexpr char kDescription[] = "livery = {}\nname = \"Test\"\n";

std::string Bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

// A fresh account, pool and linked device per test, and a client that holds its token.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    CRV_NEED_DEVSERVICE(url);
    service_ = std::make_unique<testing::DevService>(url);
    auto device = service_->NewLinkedDevice();
    ASSERT_TRUE(device) << device.error().text();
    device_ = *device;
    token_ = device_.token;
    client_ = Client::New(
        url + "/", [this] { return token_; }, kVersion, platform::RealFileSystem());
  }

  // Publishes a livery with a description and one texture of `size` bytes.
  testing::DevVersion Publish(const std::string& name, const std::string& texture) {
    auto v = service_->Publish(device_.pool_id, device_.account_id, "A-10CII", name,
                               {{"description.lua", kDescription}, {"textures/skin.dds", texture}});
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : testing::DevVersion{};
  }

  std::unique_ptr<testing::DevService> service_;
  testing::DevDevice device_;
  std::string token_;
  std::unique_ptr<Client> client_;
  testing::TempDir dir_;
  std::stop_token none_;
};

TEST_F(ServiceTest, LinkStartPollAndApprove) {
  const std::string new_token = testing::UniqueName("fresh-device-token-");
  auto started = client_->LinkStart(none_, "Hangar PC", platform::Sha256Hex(new_token));
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_FALSE(started->Code.empty());
  EXPECT_FALSE(started->LinkURL.empty());
  EXPECT_GT(started->ExpiresIn, 0);

  auto waiting = client_->LinkPoll(none_, started->Code);
  ASSERT_TRUE(waiting) << waiting.error().text();
  EXPECT_FALSE(waiting->has_value());

  ASSERT_TRUE(service_->ApproveLink(started->Code, device_.account_id));
  auto linked = client_->LinkPoll(none_, started->Code);
  ASSERT_TRUE(linked) << linked.error().text();
  ASSERT_TRUE(linked->has_value());
  EXPECT_EQ((*linked)->Status, "linked");
  EXPECT_NE((*linked)->DeviceID, 0);

  // The new token now opens a cycle for that device.
  token_ = new_token;
  auto hello = client_->Hello(none_, {});
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(hello->DeviceID, (*linked)->DeviceID);
  EXPECT_EQ(hello->UserName, (*linked)->UserName);

  // A refused or unknown code is an answer between 400 and 499 that stops polling.
  auto other = client_->LinkStart(none_, "Other PC", platform::Sha256Hex("other"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(service_->RefuseLink(other->Code));
  for (const std::string& code : {other->Code, std::string("NO SUCH/CODE")}) {
    SCOPED_TRACE(code);
    auto refused = client_->LinkPoll(none_, code);
    ASSERT_FALSE(refused);
    const Error* e = FindError(refused.error());
    ASSERT_NE(e, nullptr) << refused.error().text();
    EXPECT_GE(e->Status, 400);
    EXPECT_LT(e->Status, 500);
  }
}

TEST_F(ServiceTest, HelloSyncVersionFilesAndReports) {
  const std::string texture = Bytes(3000, 'a');
  const auto version = Publish("Hog", texture);

  auto hello = client_->Hello(none_, {"DCS.openbeta"});
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_TRUE(hello->OK);
  EXPECT_EQ(hello->DeviceID, device_.device_id);
  EXPECT_FALSE(hello->UserName.empty());

  auto sync = client_->Sync(none_, "");
  ASSERT_TRUE(sync) << sync.error().text();
  EXPECT_FALSE(sync->NotModified);
  EXPECT_FALSE(sync->ETag.empty());
  auto pool = std::find_if(sync->Pools.begin(), sync->Pools.end(),
                           [&](const SyncPool& p) { return p.PoolID == device_.pool_id; });
  ASSERT_NE(pool, sync->Pools.end());
  ASSERT_EQ(pool->Liveries.size(), 1u);
  const SyncLivery& livery = pool->Liveries[0];
  EXPECT_EQ(livery.ID, version.livery_id);
  EXPECT_EQ(livery.Aircraft, "A-10CII");
  EXPECT_EQ(livery.Name, "Hog");
  EXPECT_EQ(livery.Status, "active");
  EXPECT_EQ(livery.VersionID, version.version_id);
  EXPECT_EQ(livery.ManifestHash, version.manifest_hash);
  EXPECT_EQ(livery.FileCount, 2);
  EXPECT_EQ(livery.TotalBytes, static_cast<std::int64_t>(texture.size() + sizeof kDescription - 1));

  auto same = client_->Sync(none_, sync->ETag);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(same->NotModified);
  EXPECT_EQ(same->ETag, sync->ETag);

  auto files = client_->VersionFiles(none_, version.version_id);
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 2u);
  for (const VersionFile& f : *files) {
    SCOPED_TRACE(f.Path);
    const std::string& content = f.Path == "description.lua" ? std::string(kDescription) : texture;
    EXPECT_EQ(f.Hash, platform::Sha256Hex(content));
    EXPECT_EQ(f.Size, static_cast<std::int64_t>(content.size()));
  }

  EXPECT_TRUE(
      client_->ReportState(none_, device_.pool_id, {{livery.ID, version.version_id, "installed"}}));
  EXPECT_TRUE(client_->ReportState(none_, device_.pool_id, {}));
  EXPECT_TRUE(client_->ReportDownload(none_, livery.ID, version.version_id, 3000));

  // A new version changes the entity tag.
  Publish("Hog", Bytes(10, 'z'));
  auto changed = client_->Sync(none_, sync->ETag);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->NotModified);
  EXPECT_NE(changed->ETag, sync->ETag);
}

TEST_F(ServiceTest, StatusesCallersSingleOut) {
  const std::string hash = platform::Sha256Hex("absent");
  // 404: no such version or blob.
  auto files = client_->VersionFiles(none_, 987654321);
  ASSERT_FALSE(files);
  EXPECT_TRUE(IsStatus(files.error(), 404)) << files.error().text();
  auto blob = client_->DownloadBlob(none_, hash, dir_.Join("absent"), 10);
  ASSERT_FALSE(blob);
  EXPECT_TRUE(IsStatus(blob.error(), 404)) << blob.error().text();
  EXPECT_FALSE(dir_.Exists("absent"));

  // 5xx from the service, with its detail.
  ASSERT_TRUE(service_->AddFault({{"kind", "status"},
                                  {"status", 503},
                                  {"path_prefix", "/api/v1/agent/sync"},
                                  {"detail", "maintenance"}}));
  auto sync = client_->Sync(none_, "");
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().text(), "HTTP 503: maintenance");
  EXPECT_TRUE(client_->Sync(none_, "")) << "the fault was for one request";

  // 401: a token the service does not know, on every authenticated call.
  token_ = "not-a-device-token";
  auto hello = client_->Hello(none_, {});
  ASSERT_FALSE(hello);
  EXPECT_TRUE(IsStatus(hello.error(), 401)) << hello.error().text();
  auto unauthorized = client_->Sync(none_, "");
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(IsStatus(unauthorized.error(), 401));
  token_ = "";
  EXPECT_TRUE(IsStatus(client_->Hello(none_, {}).error(), 401));
}

TEST_F(ServiceTest, DownloadResumesACutTransfer) {
  const std::string texture = Bytes(1 << 20, 'q');
  const auto version = Publish("Cut", texture);
  const std::string hash = platform::Sha256Hex(texture);
  const std::string dest = dir_.Join(hash);

  ASSERT_TRUE(service_->AddFault(
      {{"kind", "truncate"}, {"bytes", 300000}, {"path_prefix", "/api/v1/agent/blobs/" + hash}}));
  auto cut = client_->DownloadBlob(none_, hash, dest, texture.size());
  ASSERT_FALSE(cut);
  const std::string partial = dir_.ReadFile(hash);
  EXPECT_EQ(partial, texture.substr(0, 300000)) << "the partial file is kept";

  ASSERT_TRUE(service_->ClearRequests());
  auto resumed = client_->DownloadBlob(none_, hash, dest, texture.size());
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(dir_.ReadFile(hash), texture);
  auto log = service_->DeviceRequests(device_.device_id, "/api/v1/agent/blobs/");
  ASSERT_TRUE(log) << log.error().text();
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0]["headers"]["Range"], "bytes=300000-");
  EXPECT_EQ((*log)[0]["status"], 206);

  // Complete: no request at all.
  ASSERT_TRUE(client_->DownloadBlob(none_, hash, dest, texture.size()));
  EXPECT_EQ(service_->DeviceRequests(device_.device_id, "/api/v1/agent/blobs/")->size(), 1u);
  (void)version;
}

TEST_F(ServiceTest, RangePastTheEndAndErrorsWhileResumingDeleteThePartialFile) {
  const std::string texture = Bytes(1000, 'r');
  Publish("Range", texture);
  const std::string hash = platform::Sha256Hex(texture);

  // The caller expects more than the blob holds: the resumed range starts past its end.
  dir_.WriteFile(hash, texture);
  auto r = client_->DownloadBlob(none_, hash, dir_.Join(hash), 2000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsStatus(r.error(), 416)) << r.error().text();
  EXPECT_FALSE(dir_.Exists(hash));

  dir_.WriteFile(hash, texture.substr(0, 10));
  ASSERT_TRUE(service_->AddFault(
      {{"kind", "status"}, {"status", 500}, {"path_prefix", "/api/v1/agent/blobs/"}}));
  r = client_->DownloadBlob(none_, hash, dir_.Join(hash), 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsStatus(r.error(), 500));
  EXPECT_FALSE(dir_.Exists(hash));

  ASSERT_TRUE(client_->DownloadBlob(none_, hash, dir_.Join(hash), 1000));
  EXPECT_EQ(dir_.ReadFile(hash), texture);
}

TEST_F(ServiceTest, ChunkedUploadResumedFromTheStatusCall) {
  // The service keeps every blob it was ever given, whichever test gave it: contents of this
  // test's own, and the empty file's blob, which any test may have stored, removed first.
  const std::string texture = Bytes(250000, 'u') + std::to_string(device_.pool_id);
  const std::string description =
      "livery = {} -- uploaded to " + std::to_string(device_.pool_id) + "\n";
  const std::vector<VersionFile> files = {
      {"description.lua", platform::Sha256Hex(description),
       static_cast<std::int64_t>(description.size())},
      {"textures/skin.dds", platform::Sha256Hex(texture),
       static_cast<std::int64_t>(texture.size())},
      {"textures/empty.dds", platform::Sha256Hex(""), 0},
  };
  if (service_->Admin("GET", "/admin/blobs/" + files[2].Hash)) {
    ASSERT_TRUE(service_->RemoveBlob(files[2].Hash));
  }
  const std::size_t needed = 3;
  auto opened = client_->UploadOpen(none_, device_.pool_id, "F-16C_50", "Viper", files);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(opened->SessionID.empty());
  EXPECT_NE(opened->LiveryID, 0);
  ASSERT_EQ(opened->Needed.size(), needed);

  // The texture goes in three chunks; the first attempt sends only chunk 0 and 2.
  constexpr std::size_t kChunk = 100000;
  const std::string& sid = opened->SessionID;
  const std::string tex_hash = files[1].Hash;
  ASSERT_TRUE(
      client_->PutChunk(none_, sid, tex_hash, 0, 3, std::string_view(texture).substr(0, kChunk)));
  ASSERT_TRUE(
      client_->PutChunk(none_, sid, tex_hash, 2, 3, std::string_view(texture).substr(2 * kChunk)));

  // A later attempt asks what arrived and sends only the rest.
  auto status = client_->UploadStatus(none_, sid);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->SessionID, sid);
  EXPECT_EQ(status->Needed.size(), needed);
  EXPECT_TRUE(status->Complete.empty());
  ASSERT_EQ(status->ReceivedChunks.count(tex_hash), 1u);
  EXPECT_EQ(status->ReceivedChunks[tex_hash], (std::vector<std::int64_t>{0, 2}));
  for (std::int64_t i = 0; i < 3; ++i) {
    const auto& got = status->ReceivedChunks[tex_hash];
    if (std::find(got.begin(), got.end(), i) != got.end()) continue;
    ASSERT_TRUE(client_->PutChunk(none_, sid, tex_hash, i, 3,
                                  std::string_view(texture).substr(i * kChunk, kChunk)));
  }
  ASSERT_TRUE(client_->CompleteBlob(none_, sid, tex_hash, 3));
  ASSERT_TRUE(client_->PutChunk(none_, sid, files[0].Hash, 0, 1, description));
  ASSERT_TRUE(client_->CompleteBlob(none_, sid, files[0].Hash, 1));
  // An empty file goes as one empty chunk.
  ASSERT_TRUE(client_->PutChunk(none_, sid, files[2].Hash, 0, 1, ""));
  ASSERT_TRUE(client_->CompleteBlob(none_, sid, files[2].Hash, 1));

  status = client_->UploadStatus(none_, sid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Needed.empty());
  EXPECT_EQ(status->Complete.size(), needed);

  auto commit = client_->Commit(none_, sid);
  ASSERT_TRUE(commit) << commit.error().text();
  EXPECT_EQ(commit->LiveryID, opened->LiveryID);
  EXPECT_NE(commit->VersionID, 0);
  EXPECT_EQ(commit->VersionNo, 1);

  // The closed session: chunks are refused with 404, 409 or 410, and a second commit with 409.
  auto late = client_->PutChunk(none_, sid, tex_hash, 0, 3, "x");
  ASSERT_FALSE(late);
  EXPECT_TRUE(IsStatus(late.error(), 404) || IsStatus(late.error(), 409) ||
              IsStatus(late.error(), 410))
      << late.error().text();
  auto again = client_->Commit(none_, sid);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsStatus(again.error(), 409)) << again.error().text();

  // The same content again is "identical".
  auto identical = client_->UploadOpen(none_, device_.pool_id, "F-16C_50", "Viper", files);
  ASSERT_FALSE(identical);
  EXPECT_TRUE(IsStatus(identical.error(), 409));
  EXPECT_NE(identical.error().text().find("identical"), std::string::npos)
      << identical.error().text();

  // And the published blob downloads as sent.
  ASSERT_TRUE(client_->DownloadBlob(none_, tex_hash, dir_.Join("tex"), texture.size()));
  EXPECT_EQ(dir_.ReadFile("tex"), texture);
}

TEST_F(ServiceTest, AbortClosesTheSession) {
  const std::string description =
      "livery = {} -- aborted in " + std::to_string(device_.pool_id) + "\n";
  auto opened = client_->UploadOpen(none_, device_.pool_id, "F-16C_50", "Aborted",
                                    {{"description.lua", platform::Sha256Hex(description),
                                      static_cast<std::int64_t>(description.size())}});
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_EQ(opened->Needed.size(), 1u);
  ASSERT_TRUE(client_->Abort(none_, opened->SessionID));
  auto put = client_->PutChunk(none_, opened->SessionID, opened->Needed[0].Hash, 0, 1, description);
  ASSERT_FALSE(put);
  EXPECT_TRUE(IsStatus(put.error(), 410)) << put.error().text();
  auto gone = client_->UploadStatus(none_, "no-such-session");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsStatus(gone.error(), 404)) << gone.error().text();
}

}  // namespace
}  // namespace crv::api
