/*
 * Checks JSON writing, parsing and lenient member reading against fixed texts. Written output is
 * compared byte for byte, so a change to an escape, an indent or the member order shows up here.
 * The parsing tests feed overflowing numbers, repeated keys and deep nesting, and expect bad input
 * to come back as a failed Result, not as an exception. The reading tests give their output
 * variables known starting values, so that a field left alone can be told from one that was
 * written.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace crv::base {
namespace {

TEST(JsonTest, StringEscapes) {
  const struct {
    const char* in;
    const char* html_safe;
    const char* minimal;
  } cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\"", "\"say \\\"hi\\\" \\\\ bye\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\"", "\"\\b\\t\\n\\f\\r\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\"", "\"\\u0001\\u001f\x7f\""},
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\"", "\"a<b>&c\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "\"line\\u2028para\\u2029\"", "\"line\\u2028para\\u2029\""},
      {"Äpfel/日本", "\"Äpfel/日本\"", "\"Äpfel/日本\""},
      {"bad\xFF", "\"bad\\ufffd\"", "\"bad\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // AppendJsonString adds to its target, so each case needs fresh strings.
    std::string html, minimal;
    AppendJsonString(html, c.in, JsonEscape::kHtmlSafe);
    AppendJsonString(minimal, c.in, JsonEscape::kMinimal);
    EXPECT_EQ(html, c.html_safe);
    EXPECT_EQ(minimal, c.minimal);
  }
}

TEST(JsonTest, WriteIndentedAndCompact) {
  Json v = Json::object();
  // Json keeps insertion order, so the expected texts below follow the order of these assignments.
  v["name"] = "x";
  v["list"] = Json::array({"a", "b"});
  v["empty_list"] = Json::array();
  v["empty_object"] = Json::object();
  v["nested"] = Json::object({{"n", -5}, {"none", nullptr}});
  v["flag"] = true;

  EXPECT_EQ(WriteJson(v, 2, JsonEscape::kHtmlSafe),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"nested\": {\n"
            "    \"n\": -5,\n"
            "    \"none\": null\n"
            "  },\n"
            "  \"flag\": true\n"
            "}");
  // Brace, line break, one space, six characters of key, colon, space and three of value make the
  // 14 compared.
  EXPECT_EQ(WriteJson(v, 1, JsonEscape::kHtmlSafe).substr(0, 14), "{\n \"name\": \"x\"");
  EXPECT_EQ(WriteJson(v, -1, JsonEscape::kMinimal),
            "{\"name\":\"x\",\"list\":[\"a\",\"b\"],\"empty_list\":[],\"empty_object\":{},"
            "\"nested\":{\"n\":-5,\"none\":null},\"flag\":true}");
  EXPECT_EQ(WriteJson(Json::array(), -1, JsonEscape::kMinimal), "[]");
}

TEST(JsonTest, ParseFailureNamesThePlace) {
  auto r = ParseJson("{\"a\": 1,}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("invalid JSON at byte"), std::string::npos) << r.error().text();
  EXPECT_FALSE(ParseJson(""));
  // The Result is true because parsing succeeded, although the value it holds is null.
  EXPECT_TRUE(ParseJson("null"));
}

TEST(JsonTest, NumbersOutOfRangeAreFailuresNotExceptions) {
  // Integers too large for 64 bits are read as floating point, and this many digits overflow that
  // as well.
  const std::string huge(500'000, '9');
  const std::string cases[] = {
      "1e400", "-1e400", "1e999999", "[1e400]", R"({"x": 1e400})", R"({"a": {"b": [0, -1e309]}})",
      huge, "-" + huge, R"({"n": )" + huge + "}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    // Starts as a success, so the assertion below cannot pass unless ParseJson assigned a failure.
    Result<Json> r = Json();
    EXPECT_NO_THROW(r = ParseJson(text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("invalid JSON at byte ", 0), 0u) << r.error().text();
    EXPECT_NE(r.error().text().find("number overflow"), std::string::npos) << r.error().text();
    // ShortMessage keeps 160 characters and adds three dots. With 21 for the prefix, up to six
    // digits of position and two for the colon and space, the text is at most 192 long.
    EXPECT_LT(r.error().text().size(), 250u) << "the offending token is not quoted whole";
  }
  // Within range, and the smallest magnitudes, still parse.
  for (const char* text : {"1e308", "-1e308", "1e-400", "18446744073709551615", "-9223372036854775808"}) {
    // 1e-400 underflows to a finite number, so only overflow is refused. The two integers are the
    // largest unsigned and the smallest signed 64-bit values.
    SCOPED_TRACE(text);
    EXPECT_TRUE(ParseJson(text));
  }
}

TEST(JsonTest, ManyKeysAndRepeatedKeys) {
  // Many members, a few of them repeated: a repeated key keeps its first place and takes the
  // last value, in small objects and in indexed large ones alike.
  for (const int n : {3, 70'000}) {
    // An object of 3 members stays below kIndexFrom (16) and is searched linearly; 70,000 members
    // make JsonBuilder build its index.
    SCOPED_TRACE(n);
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
    // The repeats come in reverse order, so finding k0 first and k1 second shows that places are
    // set by the first occurrence.
    text += "\"k1\": \"again\", \"k0\": null}";
    auto r = ParseJson(text);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), static_cast<std::size_t>(n));
    EXPECT_EQ(r->begin().key(), "k0");
    EXPECT_TRUE((*r)["k0"].is_null());
    EXPECT_EQ((*r)["k1"], "again");
    EXPECT_EQ(std::next(r->begin()).key(), "k1");
    EXPECT_EQ((*r)["k2"], 2);
  }
  // The second "a" replaces the first object whole; the two are not merged, so "x" is gone.
  auto nested = ParseJson(R"({"a": {"x": 1, "x": 2}, "b": [{"y": 1}, {"y": 2, "y": 3}], "a": {"z": 0}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(WriteJson(*nested, -1, JsonEscape::kMinimal), R"({"a":{"z":0},"b":[{"y":1},{"y":3}]})");
}

TEST(JsonTest, DeepNestingParsesOrFailsWithoutACrash) {
  const std::size_t depth = 50'000;
  const std::string open(depth, '[');
  // JsonBuilder tracks open containers in a vector, so depth uses heap memory and not the call
  // stack.
  auto closed = ParseJson(open + std::string(depth, ']'));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->is_array());
  EXPECT_FALSE(ParseJson(open));
  // Fails at the second byte, where a key or a closing brace must stand, so it never gets deep.
  EXPECT_FALSE(ParseJson(std::string(depth, '{')));
}

TEST(JsonTest, LenientObjectReading) {
  auto json = ParseJson(R"({"Poll_Minutes": 30, "NAME": "first", "name": "second",
                            "unknown": [1, 2], "nothing": null, "flag": true,
                            "dirs": ["a", null, "b"]})");
  ASSERT_TRUE(json);
  // The reader keeps a reference to the parsed value, which must outlive it.
  const JsonObjectReader in(*json, "config.json");

  std::int64_t minutes = 10;
  ASSERT_TRUE(in.Int("poll_minutes", minutes));
  EXPECT_EQ(minutes, 30);

  std::string name;
  ASSERT_TRUE(in.String("name", name));
  EXPECT_EQ(name, "second") << "the last member that matches wins";

  std::string nothing = "default";
  ASSERT_TRUE(in.String("nothing", nothing));
  ASSERT_TRUE(in.String("absent", nothing));
  EXPECT_EQ(nothing, "default");

  bool flag = false;
  ASSERT_TRUE(in.Bool("flag", flag));
  EXPECT_TRUE(flag);

  std::vector<std::string> dirs;
  ASSERT_TRUE(in.StringList("dirs", dirs));
  EXPECT_EQ(dirs, (std::vector<std::string>{"a", "", "b"}));
}

TEST(JsonTest, WrongTypesFailAndLeaveTheField) {
  // 1e3 is whole but parses as floating point, so Int refuses it. 9223372036854775808 is one above
  // the int64 maximum and fails the range check.
  const struct {
    const char* json;
  } cases[] = {
      {R"({"v": "ten"})"},
      {R"({"v": 1.5})"},
      {R"({"v": 1e3})"},
      {R"({"v": 9223372036854775808})"},
      {R"({"v": [1]})"},
      {R"({"v": true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto json = ParseJson(c.json);
    ASSERT_TRUE(json);
    std::int64_t v = 7;
    auto r = JsonObjectReader(*json, "config.json").Int("v", v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("config.json: v: expected a 64-bit integer, got ", 0), 0u)
        << r.error().text();
    EXPECT_EQ(v, 7);
  }
  // Non-negative integers are parsed as unsigned, so the int64 maximum passes through Int's range
  // comparison and just fits.
  auto big = ParseJson(R"({"v": 9223372036854775807, "s": 5, "l": "x"})");
  std::int64_t v = 0;
  ASSERT_TRUE(JsonObjectReader(*big, "f").Int("v", v));
  EXPECT_EQ(v, INT64_MAX);
  std::string s;
  EXPECT_FALSE(JsonObjectReader(*big, "f").String("s", s));
  std::vector<std::string> l;
  EXPECT_FALSE(JsonObjectReader(*big, "f").StringList("l", l));
}

}  // namespace
}  // namespace crv::base
