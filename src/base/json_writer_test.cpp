#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace crv::base {
namespace {

// The same nesting written call by call and as a tree: every kind of value, empty and filled
// containers at several depths, arrays in arrays, and escapes in keys and strings.
TEST(JsonWriterTest, WritesWhatWriteJsonWritesForTheSameValue) {
  const Json tree = ParseJson(R"({"a<b": [1, [], [true, null], {}, {"k": "v&w"}],
                                  "empty": {}, "n": -7,
                                  "deep": {"x": [[{"y": 18446744073709551615}]]}, "f": 1.5})")
                        .value();
  for (int indent : {2, 1, 0, -1}) {
    for (JsonEscape escape : {JsonEscape::kHtmlSafe, JsonEscape::kMinimal}) {
      SCOPED_TRACE("indent " + std::to_string(indent));
      JsonWriter w(indent, escape);
      w.BeginObject().Key("a<b").BeginArray();
      w.Int(1).BeginArray().EndArray().BeginArray().Bool(true).Null().EndArray();
      w.BeginObject().EndObject().BeginObject().Key("k").String("v&w").EndObject();
      w.EndArray().Key("empty").BeginObject().EndObject().Key("n").Int(-7);
      w.Key("deep").BeginObject().Key("x").BeginArray().BeginArray();
      w.Value(Json::object({{"y", 18446744073709551615ULL}}));
      w.EndArray().EndArray().EndObject().Key("f").Value(1.5).EndObject();
      EXPECT_EQ(w.text(), WriteJson(tree, indent, escape));
    }
  }
}

TEST(JsonWriterTest, TopLevelScalarsAndEmptyContainers) {
  EXPECT_EQ(JsonWriter(2, JsonEscape::kMinimal).String("a\"b").Take(), R"("a\"b")");
  EXPECT_EQ(JsonWriter(2, JsonEscape::kHtmlSafe).BeginArray().EndArray().Take(), "[]");
  JsonWriter nested(1, JsonEscape::kHtmlSafe);
  nested.BeginObject().Key("a").BeginObject().EndObject().EndObject();
  EXPECT_EQ(nested.Take(), "{\n \"a\": {}\n}");
}

}  // namespace
}  // namespace crv::base
