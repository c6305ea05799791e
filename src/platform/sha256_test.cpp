/*
 * Checks the hasher against published digests in three ways: in one call, streamed in growing
 * pieces, and reused after Final and a move. The tests share one table, and the last one relies on
 * its order: entry 0 is the empty message, entry 1 is "abc".
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace crv::platform {
namespace {

struct Vector {
  std::string message;
  const char* hex;
};

// FIPS 180-2 test vectors, and one that crosses several blocks.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, KnownVectorsInOnePiece) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.message.substr(0, 20));
    EXPECT_EQ(Sha256Hex(v.message), v.hex);
  }
}

TEST(Sha256Test, StreamingInUnevenPiecesGivesTheSameDigest) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.message.substr(0, 20));
    Sha256 h;
    std::size_t step = 1;
    // The offset advances by the old step before the step grows, so pieces are 1, 4, 13, 40 bytes
    // and so on. For the 56-byte message substr cuts the fourth piece to 38.
    for (std::size_t i = 0; i < v.message.size(); i += step, step = step * 3 + 1) {
      h.Update(std::string_view(v.message).substr(i, step));
    }
    EXPECT_EQ(h.FinalHex(), v.hex);
  }
}

TEST(Sha256Test, FinalStartsANewMessageAndHashersMove) {
  Sha256 h;
  h.Update("ab");
  h.Update("c");
  const Sha256::Digest first = h.Final();
  EXPECT_EQ(HexDigest(first), kVectors[1].hex);
  EXPECT_EQ(h.FinalHex(), kVectors[0].hex) << "nothing added since Final";
  h.Update("abc");
  // Moved with "abc" pending, so the unfinished message must travel along.
  Sha256 moved = std::move(h);
  EXPECT_EQ(moved.FinalHex(), kVectors[1].hex);
}

}  // namespace
}  // namespace crv::platform
