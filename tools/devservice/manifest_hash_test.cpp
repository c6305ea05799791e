/*
 * Pins the text and digest of a file list down to single bytes. Small lists are compared with
 * literal text and literal digests, so a change in escaping, ordering or punctuation shows up even
 * if the text and the hash change together. The escaping cases call AppendManifestString directly,
 * and the rest go through ManifestText and ManifestHash.
 */
#include "manifest_hash.h"

#include <gtest/gtest.h>

#include "sha256.h"

namespace crv::devservice {
namespace {

constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ManifestHash, FolderWithOnlyAnEmptyDescription) {
  std::vector<VersionFile> files = {{"description.lua", kEmptySha, 0}};
  std::string text = ManifestText(files);
  // 88 is 21 characters up to the opening quotation mark of the hash, 64 hex digits, and 3 for the
  // closing mark and brackets.
  EXPECT_EQ(text.size(), 88u);
  EXPECT_EQ(text, std::string("[[\"description.lua\",\"") + kEmptySha + "\"]]");
  EXPECT_EQ(ManifestHash(files),
            "a779e4ca8905ac245a142050187aba816168ef79195fd8ba0f375226bc1934db");
}

TEST(ManifestHash, EmptyList) {
  EXPECT_EQ(ManifestText({}), "[]");
  EXPECT_EQ(ManifestHash({}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

TEST(ManifestHash, EscapesExactlyTheStatedCharacters) {
  struct Case {
    std::string raw;
    std::string written;
  };
  // Control bytes are built with an explicit length where a plain literal would end early: the NUL
  // case would otherwise be an empty string.
  const std::vector<Case> cases = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x0b", R"("\u000b")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"<a&b>", R"("<a&b>")"},                        // no HTML escaping
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // non-ASCII as its UTF-8 bytes
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is not a line separator
      {"/", "\"/\""},                         // the solidus stays
  };
  for (const auto& c : cases) {
    std::string out;
    AppendManifestString(out, c.raw);
    EXPECT_EQ(out, c.written) << "raw bytes: " << c.raw;
  }
}

TEST(ManifestHash, SortsByPathBytesThenHash) {
  std::string h1(64, '1'), h2(64, '2');
  std::vector<VersionFile> files = {
      {"x/a.dds", h1, 1}, {"a/c", h1, 1}, {"x/B.dds", h1, 1}, {"a-b/c", h1, 1},
      {"dup", h2, 1},     {"dup", h1, 1}, {"\xc3\xa9", h1, 1}, {"z", h1, 1},
  };
  // In byte order "a-b/c" precedes "a/c" because '-' (0x2d) is below '/' (0x2f), and "B" precedes
  // "a". The accented path comes last, after "z", only if bytes compare as unsigned (0xc3 above
  // 0x7a). The two "dup" entries both stay, ordered by hash.
  std::string expected = "[[\"a-b/c\",\"" + h1 + "\"],[\"a/c\",\"" + h1 + "\"],[\"dup\",\"" + h1 +
                         "\"],[\"dup\",\"" + h2 + "\"],[\"x/B.dds\",\"" + h1 +
                         "\"],[\"x/a.dds\",\"" + h1 + "\"],[\"z\",\"" + h1 +
                         "\"],[\"\xc3\xa9\",\"" + h1 + "\"]]";
  EXPECT_EQ(ManifestText(files), expected);
  EXPECT_EQ(ManifestHash(files), Sha256Hex(expected));
}

TEST(ManifestHash, IgnoresSizesAndInputOrder) {
  std::string h(64, 'a');
  std::vector<VersionFile> one = {{"b", h, 1}, {"a", h, 2}};
  std::vector<VersionFile> two = {{"a", h, 99}, {"b", h, 0}};
  EXPECT_EQ(ManifestHash(one), ManifestHash(two));
  // Only the path "b" became "c" here, which must be enough to change the hash.
  std::vector<VersionFile> renamed = {{"a", h, 1}, {"c", h, 2}};
  EXPECT_NE(ManifestHash(one), ManifestHash(renamed));
}

}  // namespace
}  // namespace crv::devservice
