// The agent's icon as the build draws it: an ICO file with nine square images from 16 to 256
// pixels, each a 32-bit PNG.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace crv::app {
namespace {

// Reads n bytes, at most 4, as a little-endian number by starting from the last one: 20 00 gives
// 32. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
// bits.
std::uint32_t Le(const std::string& d, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}
// PNG stores its numbers with the highest byte first, unlike the ICO directory: 00 00 01 00 gives
// 256.
std::uint32_t Be32(const std::string& d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}

TEST(IconTest, NineSizesOf32BitPngImages) {
  std::ifstream in(CRV_ICON_FILE, std::ios::binary);
  if (!in) GTEST_SKIP() << CRV_ICON_FILE << " cannot be read from this build";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string ico = ss.str();
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(Le(ico, 0, 2), 0u);
  EXPECT_EQ(Le(ico, 2, 2), 1u) << "an icon, not a cursor";
  ASSERT_EQ(Le(ico, 4, 2), 9u);
  const unsigned sizes[] = {16, 20, 24, 32, 40, 48, 64, 128, 256};
  // The first image must start right after the 6-byte header and nine 16-byte directory entries,
  // at 150.
  std::size_t end = 6 + 16 * 9;
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::size_t e = 6 + 16 * i;
    // The width and height fields are one byte each, so 256 is stored as 0.
    EXPECT_EQ(Le(ico, e, 1), sizes[i] % 256);
    EXPECT_EQ(Le(ico, e + 1, 1), sizes[i] % 256);
    EXPECT_EQ(Le(ico, e + 4, 2), 1u) << "planes";
    EXPECT_EQ(Le(ico, e + 6, 2), 32u) << "bits per pixel";
    const std::uint32_t length = Le(ico, e + 8, 4);
    const std::uint32_t offset = Le(ico, e + 12, 4);
    EXPECT_EQ(offset, end) << "images follow each other";
    ASSERT_LE(offset + length, ico.size());
    end = offset + length;
    const std::string png = ico.substr(offset, length);
    // The explicit length compares exactly the eight signature bytes.
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(Be32(png, 16), sizes[i]);
    EXPECT_EQ(Be32(png, 20), sizes[i]);
    EXPECT_EQ(static_cast<int>(png[24]), 8) << "8 bits per channel";
    EXPECT_EQ(static_cast<int>(png[25]), 6) << "RGBA";
  }
  // No bytes may follow the last image.
  EXPECT_EQ(end, ico.size());
}

}  // namespace
}  // namespace crv::app
