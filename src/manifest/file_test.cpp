/*
 * Checks the JSON form of manifest entries and of the file cache. Writing is compared as exact
 * text, which fixes key order and the cases where "mtime" is left out. Reading is checked for
 * leniency and for rejected types, and a cache is sent through both directions.
 */
#include "manifest/file.h"

#include <gtest/gtest.h>

#include <limits>

namespace crv::manifest {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// Nanoseconds since 1970 at the first instant of 1679 and of 2262 (UTC).
constexpr std::int64_t kStart1679 = -9'183'024'000LL * kSecond;
// From 1970 to 2262 are 292 years with 71 leap days, 2100 and 2200 having none: 106,651 days of
// 86,400 seconds.
constexpr std::int64_t kStart2262 = 9'214'646'400LL * kSecond;

// The compact text of what `write` writes.
template <class T>
std::string Compact(void (*write)(base::JsonWriter&, const T&), const T& value) {
  // The indent of -1 gives text without spaces or line breaks, so the expected strings can be
  // written on one line.
  base::JsonWriter out(-1, base::JsonEscape::kMinimal);
  write(out, value);
  return out.Take();
}

TEST(FileJsonTest, MtimeIsWrittenOnlyInsideTheYearRange) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> mtime;
    bool written;
  };
  // Each bound is tested on both sides, one nanosecond apart. The extreme counts are valid
  // integers but fall in 1677 and 2262, outside the whole years allowed.
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"zero", 0, false},
      {"ordinary", 1'700'000'000'123'456'789LL, true},
      {"before 1970", -1'000 * kSecond, true},
      {"first instant of 1679", kStart1679, true},
      {"last instant of 1678", kStart1679 - 1, false},
      {"last instant of 2261", kStart2262 - 1, true},
      {"first instant of 2262", kStart2262, false},
      {"largest count", std::numeric_limits<std::int64_t>::max(), false},
      {"smallest count", std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const File f{"textures/a.dds", std::string(64, 'b'), 42, c.mtime};
    const std::string hash = std::string(64, 'b');
    if (c.written) {
      EXPECT_EQ(Compact(WriteEntry, f), R"({"path":"textures/a.dds","hash":")" + hash +
                                          R"(","size":42,"mtime":)" + std::to_string(*c.mtime) +
                                          "}");
    } else {
      EXPECT_EQ(Compact(WriteEntry, f),
                R"({"path":"textures/a.dds","hash":")" + hash + R"(","size":42})");
    }
  }
}

TEST(FileJsonTest, ReadsLenientlyAndZeroMtimeIsUnset) {
  auto f =
      UnmarshalJSON(base::ParseJson(R"({"PATH":"a","Hash":"h","size":7,"mtime":5,"x":1})").value());
  ASSERT_TRUE(f);
  // Upper-case and mixed-case keys are accepted, and the unknown "x" leaves no trace.
  EXPECT_EQ(*f, (File{"a", "h", 7, 5}));

  auto zero = UnmarshalJSON(base::ParseJson(R"({"path":"a","mtime":0})").value());
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->ModTime.has_value());
  auto missing = UnmarshalJSON(base::ParseJson(R"({"path":"a"})").value());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ModTime.has_value());

  // A number in quotes, a fractional time and an array in place of the object are refused, not
  // converted.
  EXPECT_FALSE(UnmarshalJSON(base::ParseJson(R"({"size":"7"})").value()));
  EXPECT_FALSE(UnmarshalJSON(base::ParseJson(R"({"mtime":1.5})").value()));
  EXPECT_FALSE(UnmarshalJSON(base::ParseJson("[]").value()));
}

TEST(FileJsonTest, CacheRoundTripsInByteOrder) {
  // Upper-case letters precede lower-case ones in byte order, so "B.dds" comes first, then "a/b",
  // then "b.dds", whatever the order of insertion. The entry without a time shows that an unset
  // ModTime survives the round trip.
  Cache cache;
  cache["b.dds"] = File{"b.dds", "h2", 2, 2 * kSecond};
  cache["B.dds"] = File{"B.dds", "h1", 1, std::nullopt};
  cache["a/b"] = File{"a/b", "h3", 3, 3 * kSecond};
  const std::string text = Compact(WriteCache, cache);
  EXPECT_EQ(text, R"({"B.dds":{"path":"B.dds","hash":"h1","size":1},)"
                     R"("a/b":{"path":"a/b","hash":"h3","size":3,"mtime":3000000000},)"
                     R"("b.dds":{"path":"b.dds","hash":"h2","size":2,"mtime":2000000000}})");
  auto back = UnmarshalCache(base::ParseJson(text).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cache);
  EXPECT_FALSE(UnmarshalCache(base::ParseJson("[]").value()));
  // One unreadable member fails the whole cache.
  EXPECT_FALSE(UnmarshalCache(base::ParseJson(R"({"a":{"size":true}})").value()));
}

}  // namespace
}  // namespace crv::manifest
