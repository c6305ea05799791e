/*
 * Compares the hasher's digests with a one-shot SHA-256 of the same bytes, for plain streams,
 * restarted ones and ones that begin in a file.
 */
#include "sync/stream_hasher.h"

#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "testing/sync_world.h"
#include "testing/temp_dir.h"

namespace crv::sync {
namespace {

TEST(StreamHasherTest, DigestOfStreamsOfEverySize) {
  // One hasher serves all sizes, so each Finish has to leave it empty for the next stream.
  StreamHasher hasher(platform::RealFileSystem(), 2u << 20);
  // 1 << 20 is exactly one full piece, and one byte more leaves a remainder for Finish to flush.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100'000}, std::size_t{1} << 20,
                           (std::size_t{1} << 20) + 1, std::size_t{7'500'000}}) {
    SCOPED_TRACE(size);
    const std::string data = testing::Bytes(size, static_cast<int>(size % 97));
    // Fed in uneven pieces, as a download hands them over.
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t n = std::min<std::size_t>(16'381 + at % 7, data.size() - at);
      hasher.Feed(std::string_view(data).substr(at, n));
      at += n;
    }
    auto got = hasher.Finish();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, platform::Sha256Hex(data));
  }
}

TEST(StreamHasherTest, RestartForgetsAndAPrefixIsReadFromTheFile) {
  testing::TempDir dir;
  const std::string data = testing::Bytes(3'000'000, 5);
  const std::string file = dir.WriteFile("blob", data.substr(0, 2'000'000));
  StreamHasher hasher(platform::RealFileSystem());

  // Two full pieces go to the thread and 402,848 bytes stay pending, so Restart has to discard
  // both parts.
  hasher.Feed(testing::Bytes(2'500'000, 6));  // a download that starts over
  hasher.Restart();
  hasher.FeedFilePrefix(file, 2'000'000);
  hasher.Feed(std::string_view(data).substr(2'000'000));
  auto got = hasher.Finish();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, platform::Sha256Hex(data));

  // A prefix the file does not hold fails the stream, and only that one.
  hasher.FeedFilePrefix(file, 2'000'001);
  // The file holds 2,000,000 bytes, one fewer than asked for.
  EXPECT_FALSE(hasher.Finish());
  hasher.FeedFilePrefix(dir.Join("missing"), 1);
  EXPECT_FALSE(hasher.Finish());
  hasher.Feed("abc");
  EXPECT_EQ(*hasher.Finish(), platform::Sha256Hex("abc"));
}

}  // namespace
}  // namespace crv::sync
