/*
 * Checks the state's file form, its editing rules and its handling of damaged files and failing
 * storage, in temporary directories. The usual path is to load a State, change its records under
 * the lock, save, and compare the file's text or a second State loaded from it. Errors come from
 * two substitute file systems: one returns a failure for chosen operations, the other dies at a
 * chosen call. The tests lock and unlock by hand; two States have separate locks, so one can be
 * loaded and read while another is held.
 */
#include "state/state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <span>

#include "base/path.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace crv::state {
namespace {

// Decided at run time, so both tables of expected keys compile on every platform.
bool WindowsBuild() { return base::path::kSeparator == '\\'; }

// A failed load is recorded without ending the test, and nullptr is returned. The error text is
// built only when the expectation fails.
std::unique_ptr<State> LoadOrDie(const std::string& dir, platform::FileSystem& fs) {
  auto st = State::Load(dir, fs);
  EXPECT_TRUE(st) << st.error().text();
  return st ? std::move(*st) : nullptr;
}
std::unique_ptr<State> LoadOrDie(const std::string& dir) {
  return LoadOrDie(dir, platform::RealFileSystem());
}

// For a caller that does not hold the lock; taking it twice on one thread is not allowed.
Result<> SaveLocked(State& st) {
  st.lock();
  auto r = st.Save();
  st.unlock();
  return r;
}

// The path follows from the name, so "Blue" gives "/liveries/Blue". The optional fields stay at
// their defaults and are therefore left out of the file.
Share MakeShare(std::int64_t pool, std::string aircraft, std::string name) {
  Share s;
  s.PoolID = pool;
  s.Aircraft = std::move(aircraft);
  s.Name = std::move(name);
  s.Path = "/liveries/" + s.Name;
  return s;
}

// The root keeps its letter case while the two names lose theirs, for A-Z only: "ÄB" becomes "Äb".
TEST(StateKeyTest, NormalisesTheRootAndLowersOnlyAsciiInNames) {
  struct Case {
    const char* root;
    const char* aircraft;
    const char* name;
    const char* want;
  };
  // Forward slashes turn into backslashes and a trailing separator is dropped, except at a drive
  // root: "C:\" keeps its own.
  const Case windows[] = {
      {"D:\\Games\\DCS\\", "F-16C_50", "My Skin", "D:\\Games\\DCS|f-16c_50|my skin"},
      {"d:/games/DCS/", "F-16C_50", "My Skin", "d:\\games\\DCS|f-16c_50|my skin"},
      {"C:\\", "ÄB", "Épée", "C:\\|Äb|Épée"},
  };
  const Case posix[] = {
      {"/games//DCS/", "F-16C_50", "My Skin", "/games/DCS|f-16c_50|my skin"},
      {"/home/me/Saved Games/DCS/./", "ÄB", "Épée", "/home/me/Saved Games/DCS|Äb|Épée"},
  };
  // The tables differ in length, so their array types differ too; converting both to a span gives
  // the conditional one type.
  for (const Case& c :
       WindowsBuild() ? std::span<const Case>(windows) : std::span<const Case>(posix)) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Key(c.root, c.aircraft, c.name), c.want);
  }
}

TEST(StateTest, FindShareMatchesAsciiCaseOnly) {
  testing::TempDir dir;
  auto st = LoadOrDie(dir.path());
  st->lock();
  // The first two shares differ only in pool id and letter case, so the lookups below succeed only
  // if the pool is compared as well. They compare addresses, which shows that the element itself
  // is returned and not a copy.
  st->Shares = {MakeShare(1, "F-16C", "Blue"), MakeShare(2, "f-16c", "blue"),
                MakeShare(1, "Épée", "Épée")};
  EXPECT_EQ(st->FindShare(1, "f-16c", "BLUE"), &st->Shares[0]);
  EXPECT_EQ(st->FindShare(2, "F-16C", "Blue"), &st->Shares[1]);
  EXPECT_EQ(st->FindShare(3, "F-16C", "Blue"), nullptr);
  EXPECT_EQ(st->FindShare(1, "Épée", "Épée"), &st->Shares[2]);
  // É and é lie outside A-Z, so folding leaves them different.
  EXPECT_EQ(st->FindShare(1, "épée", "épée"), nullptr);
  st->unlock();
}

TEST(StateTest, RemoveShareRemovesEveryMatchAndKeepsTheOrder) {
  testing::TempDir dir;
  auto st = LoadOrDie(dir.path());
  st->lock();
  // Elements 0 and 2 match the call below. Element 3 has the same names in another pool and must
  // stay, which leaves 1, 3 and 4 in that order.
  st->Shares = {MakeShare(1, "F-16C", "Blue"), MakeShare(1, "A-10C", "Grey"),
                MakeShare(1, "f-16c", "BLUE"), MakeShare(2, "F-16C", "Blue"),
                MakeShare(1, "Mi-8", "Green")};
  st->RemoveShare(1, "F-16C", "blue");
  ASSERT_EQ(st->Shares.size(), 3u);
  EXPECT_EQ(st->Shares[0].Name, "Grey");
  EXPECT_EQ(st->Shares[1].PoolID, 2);
  EXPECT_EQ(st->Shares[2].Name, "Green");
  st->unlock();
}

TEST(StateTest, MissingFileGivesAnEmptyStateAndWritesNothing) {
  testing::TempDir dir;
  auto st = LoadOrDie(dir.path());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->path(), base::path::Join(dir.path(), "state.json"));
  st->lock();
  EXPECT_TRUE(st->Managed.empty());
  EXPECT_TRUE(st->Shares.empty());
  st->unlock();
  // Loading leaves the directory as it was; the file first appears with a Save.
  EXPECT_FALSE(dir.Exists("state.json"));
}

TEST(StateTest, WritesTheExactFileForm) {
  testing::TempDir dir;
  auto st = LoadOrDie(dir.path());
  st->lock();
  // Aggregate initialisation follows the order of the members: pool 1, livery 2, version 3. The
  // cache is present, so "files" is written as an object.
  Managed b{1, 2, 3, "mh", "F-16C", "Blue <1>", "/root", manifest::Cache{}};
  (*b.Files)["z.dds"] = manifest::File{"z.dds", "h2", 20, 5};
  (*b.Files)["a.dds"] = manifest::File{"a.dds", "h1", 10, std::nullopt};
  // "b|k" goes in before "a|k", as "z.dds" does before "a.dds", to show that the output follows
  // key order and not insertion order.
  st->Managed["b|k"] = b;
  st->Managed["a|k"] = Managed{4, 5, 6, "", "A", "N", "/r", std::nullopt};
  Share s = MakeShare(7, "F-16C", "Blue");
  s.LastError = "x&y";
  st->Shares.push_back(s);
  st->LastSync = "2024-05-01T09:03:07+02:00";
  st->LastETag = "\"abc\"";
  ASSERT_TRUE(st->Save());
  st->unlock();
  EXPECT_EQ(dir.ReadFile("state.json"),
            R"({
 "managed": {
  "a|k": {
   "pool_id": 4,
   "livery_id": 5,
   "version_id": 6,
   "manifest_hash": "",
   "aircraft": "A",
   "name": "N",
   "root_path": "/r",
   "files": null
  },
  "b|k": {
   "pool_id": 1,
   "livery_id": 2,
   "version_id": 3,
   "manifest_hash": "mh",
   "aircraft": "F-16C",
   "name": "Blue \u003c1\u003e",
   "root_path": "/root",
   "files": {
    "a.dds": {
     "path": "a.dds",
     "hash": "h1",
     "size": 10
    },
    "z.dds": {
     "path": "z.dds",
     "hash": "h2",
     "size": 20,
     "mtime": 5
    }
   }
  }
 },
 "shares": [
  {
   "pool_id": 7,
   "aircraft": "F-16C",
   "name": "Blue",
   "path": "/liveries/Blue",
   "last_manifest_hash": "",
   "last_error": "x\u0026y"
  }
 ],
 "conflicts": null,
 "last_sync": "2024-05-01T09:03:07+02:00",
 "last_etag": "\"abc\""
})");
  // The temporary file became the state file, so nothing may remain under its name.
  EXPECT_FALSE(dir.Exists("state.json.tmp"));
}

// Save writes again only the records that changed since the last Save: after every kind of
// change the file is what a state holding the same records writes from nothing.
TEST(StateTest, EachSaveWritesTheRecordsAsTheyAreNow) {
  testing::TempDir dir;
  auto st = LoadOrDie(dir.path());
  const auto record = [](std::int64_t livery, std::int64_t mtime) {
    Managed m{1, livery, 3, "mh", "F-16C", "Blue " + std::to_string(livery), "/root",
              manifest::Cache{}};
    (*m.Files)["a.dds"] = manifest::File{"a.dds", "h1", 10, mtime};
    return m;
  };
  st->lock();
  // Starting with "b" and "d" leaves room to insert a key before, and one between, the records
  // already cached.
  st->Managed["b|k"] = record(2, 5);
  st->Managed["d|k"] = record(4, 5);
  ASSERT_TRUE(st->Save());
  st->unlock();
  // The changes add up on one State, so their order matters. The keys go from b, d (the first
  // three steps) to a, b, d, then a, b, c, d, then b, c, d, then b, c, then none, and finally b.
  const struct {
    const char* what;
    std::function<void(State&)> change;
  } changes[] = {
      {"nothing", [](State&) {}},
      {"a file's time in place", [](State& s) { s.Managed["b|k"].Files->at("a.dds").ModTime = 6; }},
      {"a version", [](State& s) { s.Managed["d|k"].VersionID = 9; }},
      {"a record before the others", [&](State& s) { s.Managed["a|k"] = record(1, 7); }},
      {"a record between", [&](State& s) { s.Managed["c|k"] = record(3, 7); }},
      {"the first record removed", [](State& s) { s.Managed.erase("a|k"); }},
      {"the last record removed", [](State& s) { s.Managed.erase("d|k"); }},
      {"every record removed", [](State& s) { s.Managed.clear(); }},
      {"one again", [&](State& s) { s.Managed["b|k"] = record(2, 8); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    st->lock();
    c.change(*st);
    // Copied under the lock, to be compared after it is released.
    const std::map<std::string, Managed> want = st->Managed;
    ASSERT_TRUE(st->Save());
    st->unlock();
    auto loaded = LoadOrDie(dir.path());
    loaded->lock();
    EXPECT_EQ(loaded->Managed, want);
    // The loaded State has no cached text and writes every record anew. Equality with the file
    // shows that the reused pieces are the same bytes.
    EXPECT_EQ(loaded->encodeLocked(), dir.ReadFile("state.json")) << "as written from nothing";
    loaded->unlock();
  }
}

TEST(StateTest, ListsNeverFilledAreNullAndEmptiedOnesAreEmptyLists) {
  testing::TempDir dir;
  auto st = LoadOrDie(dir.path());
  // Nothing was ever added, so both lists must come out as null.
  ASSERT_TRUE(SaveLocked(*st));
  EXPECT_EQ(dir.ReadFile("state.json"),
            "{\n \"managed\": {},\n \"shares\": null,\n \"conflicts\": null,\n"
            " \"last_sync\": \"\",\n \"last_etag\": \"\"\n}");

  st->lock();
  // The share comes and goes between two saves, so only RemoveShare can note that the list was
  // used. The conflict takes the other route: a Save sees it before the list is cleared directly.
  st->Shares.push_back(MakeShare(1, "F-16C", "Blue"));
  st->RemoveShare(1, "F-16C", "Blue");
  st->Conflicts.push_back(Conflict{1, 2, "F-16C", "Blue", "name taken", 0});
  ASSERT_TRUE(st->Save());
  st->Conflicts.clear();
  ASSERT_TRUE(st->Save());
  st->unlock();
  const std::string text = dir.ReadFile("state.json");
  EXPECT_NE(text.find("\"shares\": [],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"conflicts\": [],"), std::string::npos) << text;

  // Both read back as empty; a list read from the file stays a list.
  auto again = LoadOrDie(dir.path());
  again->lock();
  EXPECT_TRUE(again->Shares.empty());
  // The list is empty and this State never held a share, so only the flag set while reading []
  // keeps null from being written.
  ASSERT_TRUE(again->Save());
  again->unlock();
  EXPECT_EQ(dir.ReadFile("state.json"), text);
}

TEST(StateTest, SavedStateLoadsBackLeniently) {
  testing::TempDir dir;
  auto st = LoadOrDie(dir.path());
  st->lock();
  Managed m{1, 2, 3, "mh", "F-16C", "Blue", "/root", manifest::Cache{}};
  (*m.Files)["a.dds"] = manifest::File{"a.dds", "h1", 10, 1'700'000'000'123'456'789LL};
  st->Managed[Key("/root", "F-16C", "Blue")] = m;
  Share s = MakeShare(7, "F-16C", "Blue");
  s.LastHash = "lh";
  s.LiveryID = 99;
  s.FileCache["x.dds"] = manifest::File{"x.dds", "hx", 1, 2};
  s.SessionID = "sess";
  s.LastError = "<boom> & more";
  // One share has its optional fields except the session hash filled, the other has none, so both
  // forms make the round trip.
  st->Shares = {s, MakeShare(8, "A", "B")};
  st->Conflicts = {Conflict{1, 2, "F-16C", "Red", "taken", 5}};
  st->LastSync = "2024-05-01T09:03:07+02:00";
  st->LastETag = "W/\"x\"";
  ASSERT_TRUE(st->Save());
  // Loaded while `st` is still locked, which works because the new State has its own lock. The
  // comparisons below read both.
  auto back = LoadOrDie(dir.path());
  back->lock();
  EXPECT_EQ(back->Managed, st->Managed);
  EXPECT_EQ(back->Shares, st->Shares);
  EXPECT_EQ(back->Conflicts, st->Conflicts);
  EXPECT_EQ(back->LastSync, st->LastSync);
  EXPECT_EQ(back->LastETag, st->LastETag);
  back->unlock();
  st->unlock();

  // Keys match in any letter case, unknown members are skipped, and missing fields keep their
  // defaults.
  dir.WriteFile("state.json", R"({"MANAGED": {"k": {"Pool_ID": 3, "files": {}, "extra": 1}},
    "Shares": [{"pool_id": 4, "File_Cache": {"a": {"path": "a", "mtime": 0}}}],
    "conflicts": [null], "Last_Sync": "t", "unknown": [1, 2, 3]})");
  auto lenient = LoadOrDie(dir.path());
  lenient->lock();
  ASSERT_EQ(lenient->Managed.size(), 1u);
  EXPECT_EQ(lenient->Managed["k"].PoolID, 3);
  EXPECT_EQ(lenient->Managed["k"].Files, manifest::Cache{});
  ASSERT_EQ(lenient->Shares.size(), 1u);
  // An "mtime" of 0 reads as no time at all.
  EXPECT_FALSE(lenient->Shares[0].FileCache["a"].ModTime.has_value());
  // The null item counts as a record, so the list has one default Conflict rather than none.
  EXPECT_EQ(lenient->Conflicts, std::vector<Conflict>{Conflict{}});
  EXPECT_EQ(lenient->LastSync, "t");
  lenient->unlock();
}

TEST(StateTest, SessionManifestHashIsOptionalAndOlderFilesKeepTheirBytes) {
  // A file written before the field existed: a share with an open session but no record of
  // the content it was opened for. It loads with the field empty and saves byte for byte.
  const std::string older = R"({
 "managed": {},
 "shares": [
  {
   "pool_id": 7,
   "aircraft": "F-16C",
   "name": "Blue",
   "path": "/liveries/Blue",
   "last_manifest_hash": "",
   "livery_id": 12,
   "session_id": "s1",
   "last_error": "HTTP 500: boom"
  }
 ],
 "conflicts": null,
 "last_sync": "",
 "last_etag": ""
})";
  testing::TempDir dir;
  dir.WriteFile("state.json", older);
  auto st = LoadOrDie(dir.path());
  st->lock();
  ASSERT_EQ(st->Shares.size(), 1u);
  EXPECT_EQ(st->Shares[0].SessionID, "s1");
  EXPECT_EQ(st->Shares[0].SessionHash, "");
  ASSERT_TRUE(st->Save());
  // An empty session hash must not add a key here, or the bytes would differ.
  EXPECT_EQ(dir.ReadFile("state.json"), older);

  // Once set, it is written last in the record and read back.
  st->Shares[0].SessionHash = "ab12";
  ASSERT_TRUE(st->Save());
  st->unlock();
  const std::string text = dir.ReadFile("state.json");
  // The searched text runs on to the closing brace, which proves that no other key follows the new
  // one.
  EXPECT_NE(text.find("   \"last_error\": \"HTTP 500: boom\",\n   \"session_manifest_hash\": \"ab12\"\n  }"),
            std::string::npos)
      << text;
  auto back = LoadOrDie(dir.path());
  back->lock();
  EXPECT_EQ(back->Shares[0].SessionHash, "ab12");
  back->unlock();
}

// Null is accepted on reading, yet the map is written as {}: unlike the two lists it has no null
// form. The file also must not be treated as damaged.
TEST(StateTest, NullManagedLoadsAsAnEmptyMap) {
  testing::TempDir dir;
  dir.WriteFile("state.json", R"({"managed": null})");
  auto st = LoadOrDie(dir.path());
  st->lock();
  EXPECT_TRUE(st->Managed.empty());
  ASSERT_TRUE(st->Save());
  st->unlock();
  EXPECT_NE(dir.ReadFile("state.json").find("\"managed\": {},"), std::string::npos);
  EXPECT_FALSE(dir.Exists("state.json.corrupt"));
}

TEST(StateTest, DamagedFileIsKeptAsCorruptAndTheAgentRunsOn) {
  struct Case {
    const char* name;
    std::string text;
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, and 1e400 is
  // beyond the range of a double. The overflow under "unknown" sits in a member the decoder never
  // asks for, so it is the parser that has to reject it.
  const Case cases[] = {
      {"syntax error", R"({"managed": {"k": {"pool_id": 1},)"},
      {"not an object", "[1, 2]"},
      {"managed is a list", R"({"managed": []})"},
      {"shares is an object", R"({"shares": {}})"},
      {"wrong type inside", R"({"managed": {"k": {"pool_id": "one"}}})"},
      {"bad cache entry", R"({"shares": [{"file_cache": {"a": {"size": 1.5}}}]})"},
      {"number too large", R"({"conflicts": [{"pool_id": 9223372036854775808}]})"},
      {"number overflow", R"({"last_sync": "x", "managed": {"k": {"pool_id": 1e400}}})"},
      {"negative overflow", R"({"shares": [{"livery_id": -1e400}]})"},
      {"overflow in a list", R"({"unknown": [1e999999]})"},
      {"huge integer", (R"({"conflicts": [{"pool_id": )" + std::string(100'000, '7') + "}]}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.WriteFile("state.json", c.text);
    auto st = LoadOrDie(dir.path());
    ASSERT_NE(st, nullptr);
    // The copy has to match byte for byte, including the text of 100,000 digits.
    EXPECT_EQ(dir.ReadFile("state.json.corrupt"), c.text);
    // The file is moved, not copied, so the old name is free for the next Save.
    EXPECT_FALSE(dir.Exists("state.json"));
    st->lock();
    EXPECT_TRUE(st->Managed.empty());
    EXPECT_TRUE(st->Shares.empty());
    // The replacement state must be fully usable: it takes a record and saves it under the normal
    // name.
    st->Shares.push_back(MakeShare(1, "A", "B"));
    ASSERT_TRUE(st->Save());
    st->unlock();
    EXPECT_NE(dir.ReadFile("state.json").find("\"pool_id\": 1"), std::string::npos);
  }
}

TEST(StateTest, EveryDamagedFileIsKeptAside) {
  testing::TempDir dir;
  // With .1 taken beforehand, the first damaged file gets the plain name, the second finds that
  // name and .1 in use and gets .2, and the other two follow with .3 and .4.
  dir.WriteFile("state.json.corrupt.1", "a copy set aside by hand");
  const std::string damaged[] = {"first {", "second [", "third 1e400", "fourth"};
  const std::string aside[] = {"state.json.corrupt", "state.json.corrupt.2", "state.json.corrupt.3",
                               "state.json.corrupt.4"};
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    dir.WriteFile("state.json", damaged[i]);
    auto st = LoadOrDie(dir.path());
    ASSERT_NE(st, nullptr);
    EXPECT_FALSE(dir.Exists("state.json"));
    // The name the damaged file now has, for the user to be told.
    EXPECT_EQ(st->damaged(), base::path::Join(dir.path(), aside[i]));
  }
  // A sound file clears the report, since damaged() describes only the load that made this State.
  // The reads after it show that no earlier copy was replaced.
  dir.WriteFile("state.json", "{}");
  EXPECT_EQ(LoadOrDie(dir.path())->damaged(), "");
  EXPECT_EQ(dir.ReadFile("state.json.corrupt"), "first {");
  EXPECT_EQ(dir.ReadFile("state.json.corrupt.1"), "a copy set aside by hand");
  EXPECT_EQ(dir.ReadFile("state.json.corrupt.2"), "second [");
  EXPECT_EQ(dir.ReadFile("state.json.corrupt.3"), "third 1e400");
  EXPECT_EQ(dir.ReadFile("state.json.corrupt.4"), "fourth");
}

// Passes calls on to the wrapped file system unless a flag is set. The flags are plain members, so
// a test can load normally and then make a later operation fail.
class FailingFiles : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  bool fail_read = false;
  bool fail_write = false;
  bool fail_rename = false;
  Result<std::string> ReadFile(const std::string& path) override {
    if (fail_read) return Fail(Error(kSystem, "open " + path + ": Permission denied"));
    return target().ReadFile(path);
  }
  Result<> WriteFile(const std::string& path, std::string_view data, int mode) override {
    if (fail_write) return Fail(Error(kSystem, "write " + path + ": No space left on device"));
    return target().WriteFile(path, data, mode);
  }
  Result<> Rename(const std::string& from, const std::string& to) override {
    if (fail_rename) return Fail(Error(kSystem, "rename " + from + ": Access is denied."));
    return target().Rename(from, to);
  }
};

// A file that cannot be read is not known to be damaged, so the load has to report the error and
// neither rename the file nor start empty.
TEST(StateTest, UnreadableFileFailsTheLoadAndStaysAsItIs) {
  testing::TempDir dir;
  dir.WriteFile("state.json", "{}");
  FailingFiles fs(platform::RealFileSystem());
  fs.fail_read = true;
  auto st = State::Load(dir.path(), fs);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("Permission denied"), std::string::npos);
  EXPECT_EQ(dir.ReadFile("state.json"), "{}");
  EXPECT_FALSE(dir.Exists("state.json.corrupt"));
}

TEST(StateTest, FailedSaveLeavesThePreviousFileIntact) {
  testing::TempDir dir;
  FailingFiles fs(platform::RealFileSystem());
  auto st = LoadOrDie(dir.path(), fs);
  st->lock();
  st->LastSync = "first";
  ASSERT_TRUE(st->Save());
  const std::string before = dir.ReadFile("state.json");

  st->LastSync = "second";
  // First failure point: the new text cannot be written, so the rename is never reached.
  fs.fail_write = true;
  auto write = st->Save();
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().text().find("No space left"), std::string::npos);
  EXPECT_EQ(dir.ReadFile("state.json"), before);

  // Second failure point: the write goes through and the rename fails, so the new text exists but
  // must not show up under the state file's name.
  fs.fail_write = false;
  fs.fail_rename = true;
  EXPECT_FALSE(st->Save());
  EXPECT_EQ(dir.ReadFile("state.json"), before);
  EXPECT_EQ(st->LastSync, "second") << "memory keeps the new values";
  st->unlock();
}

// A save killed at each of its calls (the file system dies there, as the process would) leaves
// the previous file or the new one, whole: never a mix, an empty file or a lost one.
TEST(StateTest, SaveKilledAtEveryCallLeavesTheOldOrTheNewFile) {
  const struct {
    const char* what;
    bool earlier;  // a file from an earlier save is there
  } cases[] = {{"over an earlier file", true}, {"the first save", false}};
  // The change the save writes: a record of each kind.
  auto change = [](State& st) {
    Managed m;
    m.PoolID = 1;
    m.LiveryID = 2;
    m.VersionID = 3;
    m.ManifestHash = std::string(64, 'a');
    m.Aircraft = "F-16C_50";
    m.Name = "Blue";
    m.RootPath = "/games/DCS";
    m.Files = manifest::Cache{{"a.dds", manifest::File{"a.dds", std::string(64, 'b'), 5, 6}}};
    st.lock();
    st.Managed[Key(m.RootPath, m.Aircraft, m.Name)] = m;
    st.Shares.push_back(MakeShare(1, "F-16C_50", "Red"));
    st.Conflicts.push_back(Conflict{1, 4, "F-16C_50", "Green", "some reason", 0});
    st.LastSync = "second";
    st.unlock();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    if (c.earlier) {
      auto st = LoadOrDie(dir.path());
      st->lock();
      st->LastSync = "first";
      st->Shares.push_back(MakeShare(7, "A-10C", "Grey"));
      ASSERT_TRUE(st->Save());
      st->unlock();
    }
    // For the first save this is what ReadFile gives when there is no file; the loop below
    // compares against the same value.
    const std::string before = dir.ReadFile("state.json");
    // Loads the directory as a restarted agent would and encodes the result, which also catches a
    // file that is there but cannot be decoded.
    auto encoded = [&] {
      auto st = LoadOrDie(dir.path());
      if (!st) return std::string("<does not load>");
      st->lock();
      std::string text = st->encodeLocked();
      st->unlock();
      return text;
    };
    // Kept apart from `before` because without a file the two differ: loading gives an empty
    // state, and that encodes to a full JSON object.
    const std::string before_loaded = encoded();
    // A killed save may leave its temporary file behind. It is removed and the starting file put
    // back, so each round begins from the same directory.
    auto restore = [&] {
      static_cast<void>(
          platform::RemoveAll(platform::RealFileSystem(), dir.Join("state.json.tmp")));
      if (c.earlier) {
        dir.WriteFile("state.json", before);
      } else {
        static_cast<void>(platform::RemoveAll(platform::RealFileSystem(), dir.Join("state.json")));
      }
    };

    // The clean save counts its calls and gives the new file.
    std::int64_t calls = 0;
    {
      testing::FaultFileSystem counting;
      auto st = LoadOrDie(dir.path(), counting);
      ASSERT_TRUE(st);
      change(*st);
      // Set after loading and changing, as in the loop below, so the count covers the save alone
      // and n there means the same call.
      counting.DieAtCall(0);
      ASSERT_TRUE(SaveLocked(*st));
      calls = counting.CallsCounted();
    }
    const std::string after = dir.ReadFile("state.json");
    // If the two texts were equal, the checks below could not tell the old file from the new one.
    ASSERT_NE(after, before);
    ASSERT_EQ(encoded(), after);

    // Runs from the first call up to and including the last, so the save is also killed at its
    // final step.
    for (std::int64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(calls));
      restore();
      {
        // Each round gets its own file system and State, and both are gone before the directory is
        // examined through the real file system.
        testing::FaultFileSystem dying;
        auto st = LoadOrDie(dir.path(), dying);
        ASSERT_TRUE(st);
        change(*st);
        dying.DieAtCall(n);
        // The save must report the failure, even when the new file is already in place.
        EXPECT_FALSE(SaveLocked(*st));
        EXPECT_TRUE(dying.Dead());
      }
      const std::string now = dir.ReadFile("state.json");
      EXPECT_TRUE(now == before || now == after) << now;
      const std::string loaded = encoded();
      // What loads has to agree with the file that was found: the old state for the old file, the
      // new one for the new.
      EXPECT_TRUE(loaded == (now == before ? before_loaded : after)) << loaded;
      EXPECT_FALSE(dir.Exists("state.json.corrupt"));
    }
    // Keeps the test from passing with nothing tried: with no calls counted, the loop would never
    // run.
    EXPECT_GE(calls, 3);
    ::testing::Test::RecordProperty(
        std::string("crash_points_") + (c.earlier ? "earlier" : "first"), static_cast<int>(calls));
    std::printf("state save, %s: killed at each of %lld calls, each left the old or the new file\n",
                c.what, static_cast<long long>(calls));
  }
}

TEST(StateTest, FileIsPrivateToTheUser) {
  if (WindowsBuild()) GTEST_SKIP() << "Windows files carry no POSIX permission bits";
  testing::TempDir dir;
  auto st = LoadOrDie(dir.path());
  ASSERT_TRUE(SaveLocked(*st));
  const auto perms = std::filesystem::status(dir.Join("state.json")).permissions();
  // The mask keeps just the permission bits. Comparing for equality, rather than testing single
  // bits, also proves that group and others have none.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace crv::state
