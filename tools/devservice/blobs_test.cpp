/*
 * Runs the blob store against a fresh temporary folder in each test, checking the returned values
 * as well as the files on disk. The cases cover copying in several reads, joining parts with each
 * kind of mismatch, and lookups with text that is no valid hash.
 */
#include "blobs.h"

#include <gtest/gtest.h>

#include "sha256.h"
#include "test_support.h"

namespace crv::devservice {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.Init().has_value()); }
  // Must stay above store_: members are initialised in the order of declaration, and store_ takes
  // its path from dir_.
  TempDir dir_;
  BlobStore store_{dir_.path() / "blobs"};
};

TEST_F(BlobStoreTest, ImportsFilesUnderTheirHash) {
  // Three full buffers and a rest of 17 bytes. The single 'x' makes the first buffer differ from
  // the others, so mixing them up would change the hash.
  std::string content(3 * 1024 * 1024 + 17, 'q');  // more than one copy buffer
  content[12345] = 'x';
  WriteFile(dir_.path() / "src.dds", content);
  auto blob = store_.ImportFile(dir_.path() / "src.dds");
  // The message is evaluated only when the check fails, which matters because error() may not be
  // called on a result that holds a value.
  ASSERT_TRUE(blob.has_value()) << blob.error();
  EXPECT_EQ(blob->hash, Sha256Hex(content));
  EXPECT_EQ(blob->size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(store_.SizeOf(blob->hash), blob->size);
  EXPECT_EQ(ReadFile(store_.PathOf(blob->hash)), content);
  // Importing the same content again is harmless.
  EXPECT_TRUE(store_.ImportBytes(content).has_value());
  EXPECT_FALSE(store_.ImportFile(dir_.path() / "missing").has_value());
}

TEST_F(BlobStoreTest, AssemblesPartsOnlyWhenHashAndSizeMatch) {
  WriteFile(dir_.path() / "p0", "hello ");
  WriteFile(dir_.path() / "p1", "world");
  std::vector<std::filesystem::path> parts = {dir_.path() / "p0", dir_.path() / "p1"};
  const std::string hash = Sha256Hex("hello world");

  // The hash is right and the parts have 11 bytes, so 12 fails on the size alone.
  auto wrong_size = store_.Assemble(parts, hash, 12);
  ASSERT_FALSE(wrong_size.has_value());
  EXPECT_TRUE(wrong_size.error().mismatch);

  // "worldhello " also has 11 bytes, so the size check passes and the hash has to catch the wrong
  // order.
  std::vector<std::filesystem::path> swapped = {parts[1], parts[0]};
  auto wrong_hash = store_.Assemble(swapped, hash, 11);
  ASSERT_FALSE(wrong_hash.has_value());
  EXPECT_TRUE(wrong_hash.error().mismatch);
  EXPECT_FALSE(store_.Has(hash));

  // A part that cannot be opened is a read failure, not a mismatch.
  auto missing_part = store_.Assemble({dir_.path() / "nope"}, hash, 11);
  ASSERT_FALSE(missing_part.has_value());
  EXPECT_FALSE(missing_part.error().mismatch);

  auto ok = store_.Assemble(parts, hash, 11);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ReadFile(store_.PathOf(hash)), "hello world");
  // Nothing is left behind in the temporary folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "blobs" / "tmp"));
}

TEST_F(BlobStoreTest, MalformedHashesAreNeverFound) {
  EXPECT_FALSE(store_.Has("../../etc/passwd"));
  // The right length, but with upper-case digits.
  EXPECT_FALSE(store_.Has(std::string(64, 'A')));
  EXPECT_FALSE(store_.Has(""));
}

}  // namespace
}  // namespace crv::devservice
