// Blob downloads: whole blobs, byte ranges, unsatisfiable ranges and who may read what.
#include <gtest/gtest.h>

#include "demo_seed.h"
#include "sha256.h"
#include "test_support.h"

namespace crv::devservice {
namespace {

// Publishes one folder with an empty file and a file of 3,146,061 bytes (3 * 1,048,576 + 333),
// then reads the resulting blobs as a pool member. content_ and hash_ describe the large file and
// are what the answers are compared with.
class BlobDownloadTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    account_ = CreateAccount("pilot");
    pool_ = CreatePool("Squadron");
    AddMember(pool_, account_);
    token_ = NewDevice(account_);
    // A blob larger than the server's stream buffer, so ranges cross buffer boundaries.
    content_ = DemoFileContent("blob-download-test", 3 * 1024 * 1024 + 333);
    // The empty file puts a zero-length blob into the store, which EmptyBlob fetches by the hash
    // of no bytes.
    testing::WriteFile(source_.path() / "description.lua", "");
    testing::WriteFile(source_.path() / "big.dds", content_);
    Admin("POST", "/admin/liveries/publish",
          {{"pool_id", pool_},
           {"account_id", account_},
           {"aircraft_folder", "A"},
           {"livery_name", "B"},
           {"folder", source_.path().string()}});
    hash_ = Sha256Hex(content_);
  }

  // An empty range sends no Range header, and an empty hash selects the large blob.
  testing::HttpResult Get(const std::string& range = "", const std::string& hash = "") {
    testing::Headers headers;
    if (!range.empty()) headers.emplace_back("Range", range);
    return Agent("GET", "/api/v1/agent/blobs/" + (hash.empty() ? hash_ : hash), token_, nullptr,
                 headers);
  }

  testing::TempDir source_;
  std::int64_t account_ = 0, pool_ = 0;
  std::string token_, content_, hash_;
};

TEST_F(BlobDownloadTest, WholeBlob) {
  auto r = Get();
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body.size(), content_.size());
  EXPECT_EQ(Sha256Hex(r.body), hash_);
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.Header("accept-ranges"), "bytes");
  EXPECT_EQ(r.Header("content-range"), "");
}

TEST_F(BlobDownloadTest, RangesGivePartialContent) {
  const std::uint64_t size = content_.size();
  // Both positions are inclusive, as in the Content-Range header, so a range holds last - first +
  // 1 bytes.
  struct Case {
    std::string range;
    std::uint64_t first, last;
  };
  // The second case crosses the 1 MiB mark at 1,048,576 and yields 11 bytes. An end beyond the
  // blob is cut to size - 1, "-10" means the last ten bytes, and the final case asks for the last
  // byte alone.
  const std::vector<Case> cases = {
      {"bytes=100-", 100, size - 1},
      {"bytes=1048570-1048580", 1048570, 1048580},
      {"bytes=5-" + std::to_string(size + 1000), 5, size - 1},
      {"bytes=-10", size - 10, size - 1},
      {"bytes=" + std::to_string(size - 1) + "-", size - 1, size - 1},
  };
  for (const auto& c : cases) {
    auto r = Get(c.range);
    ASSERT_EQ(r.status, 206) << c.range;
    EXPECT_EQ(r.Header("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                             std::to_string(c.last) + "/" + std::to_string(size))
        << c.range;
    // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(r.body == content_.substr(c.first, c.last - c.first + 1)) << c.range;
  }
}

TEST_F(BlobDownloadTest, RangesPastTheEndAre416AndOddRangesAreIgnored) {
  const std::string size = std::to_string(content_.size());
  // The first range starts exactly at the size, one past the last valid position, and "-0" asks
  // for the last zero bytes. Neither selects a byte.
  for (const std::string& range :
       std::vector<std::string>{"bytes=" + size + "-", "bytes=99999999-", "bytes=-0"}) {
    auto r = Get(range);
    EXPECT_EQ(r.status, 416) << range;
    // With no range to name, the header carries a star and the real size, from which a client can
    // correct its request.
    EXPECT_EQ(r.Header("content-range"), "bytes */" + size) << range;
    EXPECT_TRUE(r.JsonBody()["detail"].is_string());
  }
  // Malformed or multiple ranges may be ignored: the whole blob comes back.
  for (const std::string range : {"bytes=0-1,5-6", "items=0-5", "bytes=abc-", "bytes=9-3"}) {
    auto r = Get(range);
    EXPECT_EQ(r.status, 200) << range;
    EXPECT_EQ(r.body.size(), content_.size()) << range;
  }
}

TEST_F(BlobDownloadTest, EmptyBlob) {
  const std::string empty = Sha256Hex("");
  auto r = Get("", empty);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.Header("content-length"), "0");
  EXPECT_TRUE(r.body.empty());
  // A blob without bytes has no position 0, so even the range that would cover any other blob
  // cannot be satisfied.
  EXPECT_EQ(Get("bytes=0-", empty).status, 416);
}

TEST_F(BlobDownloadTest, OnlyMembersOfAPoolWithTheBlobMayReadIt) {
  std::int64_t outsider = CreateAccount("outsider");
  // The blob exists, but the outsider gets the same status as for the never stored hash below.
  auto r = Agent("GET", "/api/v1/agent/blobs/" + hash_, NewDevice(outsider));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.JsonBody()["detail"], "blob not found");
  EXPECT_EQ(Get("", Sha256Hex("never stored")).status, 404);
  // Encoded dots and slashes must not lead out of the blob folder; the value is not a hash and is
  // answered like an unknown one.
  EXPECT_EQ(Get("", "..%2F..%2Fstate.json").status, 404);
  EXPECT_EQ(Agent("GET", "/api/v1/agent/blobs/" + hash_, "").status, 401);
}

}  // namespace
}  // namespace crv::devservice
