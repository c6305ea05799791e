#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>

namespace crv::platform {
namespace {

TEST(RandomTest, GivesTheRequestedNumberOfDistinctBytes) {
  for (std::size_t n : {0u, 1u, 32u, 100000u}) {
    SCOPED_TRACE(n);
    auto bytes = RandomBytes(n);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(bytes->size(), n);
  }
  // Two draws of 32 bytes never agree, and a long draw uses most byte values.
  auto a = RandomBytes(32), b = RandomBytes(32), c = RandomBytes(4096);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b);
  std::set<char> seen(c->begin(), c->end());
  EXPECT_GT(seen.size(), 200u);
}

}  // namespace
}  // namespace crv::platform
