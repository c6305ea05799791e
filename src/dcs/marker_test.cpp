/*
 * Pins down the marker's exact bytes, its round trip, what the reader tolerates and what a failed
 * write leaves behind. The tests use real temporary folders. The failure test puts a forwarding
 * file system in front of the real one and switches on one failing step at a time.
 */
#include "dcs/marker.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace crv::dcs {
namespace {

const std::string kHash = "a779e4ca8905ac245a142050187aba816168ef79195fd8ba0f375226bc1934db";

TEST(MarkerTest, WrittenInTheExactFormAndNoTemporaryLeft) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteMarker(dir.path(), 7, 1234, 99, kHash, "0.1.11", platform::RealFileSystem()));
  // Compared byte for byte, so a change in key order, indent or final line end breaks this.
  EXPECT_EQ(dir.ReadFile(".crv.json"),
            "{\n"
            "  \"pool_id\": 7,\n"
            "  \"livery_id\": 1234,\n"
            "  \"version_id\": 99,\n"
            "  \"manifest_hash\": \"" +
                kHash +
                "\",\n"
                "  \"agent\": \"0.1.11\"\n"
                "}");
  EXPECT_FALSE(dir.Exists(".crv.json.tmp"));

  // The provisional marker of an install in progress, replacing the final one.
  ASSERT_TRUE(WriteMarker(dir.path(), -1, 9'007'199'254'740'993, 0, "", "0.1.11", platform::RealFileSystem()));
  // The livery id is 2^53 + 1, the first positive whole number a double cannot hold. A reader that
  // passed ids through floating point would return a neighbouring number here.
  auto read = ReadMarker(dir.path(), platform::RealFileSystem());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (Marker{-1, 9'007'199'254'740'993, 0, "", "0.1.11"}));
}

TEST(MarkerTest, ReadingIsLenientButNeedsALiveryId) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<Marker> want;
  };
  const Case cases[] = {
      {"keys in any case, unknown keys",
       R"({"POOL_ID": 3, "Livery_Id": 4, "version_id": 5, "manifest_hash": "h", "agent": "0.1.0",
           "extra": {"a": [1]}})",
       Marker{3, 4, 5, "h", "0.1.0"}},
      {"missing keys leave zero", R"({"livery_id": 8})", Marker{0, 8, 0, "", ""}},
      {"livery id 0", R"({"pool_id": 1, "livery_id": 0, "version_id": 2})", std::nullopt},
      {"no livery id", R"({"pool_id": 1})", std::nullopt},
      {"not JSON", "{\"livery_id\": 5", std::nullopt},
      {"wrong type", R"({"livery_id": "5"})", std::nullopt},
      {"fraction", R"({"livery_id": 5.5})", std::nullopt},
      {"not an object", "[1, 2]", std::nullopt},
      {"null", "null", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.WriteFile(".crv.json", c.text);
    EXPECT_EQ(ReadMarker(dir.path(), platform::RealFileSystem()), c.want);
  }
  // A folder without a marker and a folder that does not exist both read as none.
  testing::TempDir empty;
  EXPECT_EQ(ReadMarker(empty.path(), platform::RealFileSystem()), std::nullopt);
  EXPECT_EQ(ReadMarker(empty.Join("missing"), platform::RealFileSystem()), std::nullopt);
}

// Fails the write of the temporary file or the rename after it, as the flags say, and otherwise
// forwards to the wrapped file system. The flags may change between calls, so one object serves
// both halves of the test.
class FailingMarkerWrites : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  bool fail_write = false;
  bool fail_rename = false;
  Result<> WriteFile(const std::string& path, std::string_view data, int mode) override {
    if (fail_write) return Fail(Error(kSystem, "write " + path + ": disk full"));
    return target().WriteFile(path, data, mode);
  }
  Result<> Rename(const std::string& from, const std::string& to) override {
    if (fail_rename) return Fail(Error(kSystem, "rename " + from + ": in use"));
    return target().Rename(from, to);
  }
};

TEST(MarkerTest, FailedWriteKeepsThePreviousMarker) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteMarker(dir.path(), 1, 2, 3, kHash, "0.1.11", platform::RealFileSystem()));
  const std::string before = dir.ReadFile(".crv.json");
  FailingMarkerWrites fs(platform::RealFileSystem());

  fs.fail_write = true;
  // Version 0 and the empty hash differ from what is stored, so a write that got through would
  // show in the byte comparison.
  auto write = WriteMarker(dir.path(), 1, 2, 0, "", "0.1.11", fs);
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().text().find("disk full"), std::string::npos);
  EXPECT_EQ(dir.ReadFile(".crv.json"), before);

  // With this still set, the write would fail first and the rename would not be reached.
  fs.fail_write = false;
  fs.fail_rename = true;
  auto rename = WriteMarker(dir.path(), 1, 2, 0, "", "0.1.11", fs);
  ASSERT_FALSE(rename);
  EXPECT_NE(rename.error().text().find("in use"), std::string::npos);
  EXPECT_EQ(dir.ReadFile(".crv.json"), before);
  EXPECT_TRUE(dir.Exists(".crv.json.tmp")) << "left behind, harmless by its prefix";
  // The temporary file now holds version 0, but reading opens only ".crv.json" and still finds 3.
  EXPECT_EQ(ReadMarker(dir.path(), platform::RealFileSystem())->VersionID, 3);
}

}  // namespace
}  // namespace crv::dcs
