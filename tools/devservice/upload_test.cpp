// Upload sessions: open, chunks, complete, status, commit and abort, with the refusals an
// agent relies on (409 "identical", 404/409/410 for chunks, 409 for commit).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "demo_seed.h"
#include "manifest_hash.h"
#include "sha256.h"
#include "test_support.h"

namespace crv::devservice {
namespace {

using Files = std::map<std::string, std::string>;  // path -> content

// Sets up one pool with the pilot as a plain member and the wingman as owner. Calls are made with
// the pilot's token unless a test passes another. The wrappers return the raw result, so that
// tests can check refusals as well as successes.
class UploadTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    // The base class starts the service that the calls below need.
    ServiceTest::SetUp();
    pilot_ = CreateAccount("pilot");
    wingman_ = CreateAccount("wingman");
    pool_ = CreatePool("Squadron");
    AddMember(pool_, pilot_);
    AddMember(pool_, wingman_, "owner");
    token_ = NewDevice(pilot_);
  }

  // Hash and size are computed from the content, so the list always agrees with it. Entries come
  // in path order because Files is a sorted map, and two paths with equal content get the same
  // hash.
  static Json FileList(const Files& files) {
    Json list = Json::array();
    for (const auto& [path, content] : files) {
      list.push_back({{"path", path}, {"hash", Sha256Hex(content)}, {"size", content.size()}});
    }
    return list;
  }

  // An empty `token` stands for the pilot's device.
  testing::HttpResult Open(const std::string& aircraft, const std::string& name,
                           const Files& files, const std::string& token = "") {
    return Agent("POST", "/api/v1/agent/uploads", token.empty() ? token_ : token,
                 {{"pool_id", pool_},
                  {"aircraft_folder", aircraft},
                  {"livery_name", name},
                  {"files", FileList(files)}});
  }

  // `total` is used only when no headers are given. A test that passes its own can therefore leave
  // the chunk total out or send a wrong one. The pilot's token is added in both cases.
  testing::HttpResult Put(const std::string& session, const std::string& hash, int index,
                          int total, const std::string& bytes, testing::Headers headers = {}) {
    if (headers.empty()) {
      headers = {{"Content-Type", "application/octet-stream"},
                 {"X-Chunk-Total", std::to_string(total)}};
    }
    headers.emplace_back("Authorization", "Bearer " + token_);
    return testing::Fetch(port(), "PUT",
                          "/api/v1/agent/uploads/" + session + "/blobs/" + hash + "/chunks/" +
                              std::to_string(index),
                          bytes, headers);
  }

  // `count` is sent as given, so a test can claim a number of chunks that was never sent.
  testing::HttpResult Complete(const std::string& session, const std::string& hash, int count) {
    return Agent("POST", "/api/v1/agent/uploads/" + session + "/blobs/" + hash + "/complete",
                 token_, {{"chunk_count", count}});
  }

  testing::HttpResult Status(const std::string& session) {
    return Agent("GET", "/api/v1/agent/uploads/" + session, token_);
  }

  testing::HttpResult Commit(const std::string& session) {
    return Agent("POST", "/api/v1/agent/uploads/" + session + "/commit", token_);
  }

  // Sends each needed blob in chunks of `chunk` bytes and completes it.
  void SendNeeded(const std::string& session, const Json& needed, const Files& files,
                  std::size_t chunk) {
    // Files with equal content fall together here, matching the service's list, which names each
    // blob once.
    std::map<std::string, std::string> by_hash;
    for (const auto& [path, content] : files) by_hash[Sha256Hex(content)] = content;
    for (const auto& blob : needed) {
      const std::string hash = blob["hash"];
      const std::string& content = by_hash.at(hash);
      // Rounds up: 16 bytes in chunks of 5 give (16 + 4) / 5 = 4 chunks, of 5, 5, 5 and 1 bytes.
      // Empty content would give 0 and is raised to 1, because an empty blob is sent as one empty
      // chunk.
      int total = std::max<int>(1, static_cast<int>((content.size() + chunk - 1) / chunk));
      for (int i = 0; i < total; ++i) {
        auto r = Put(session, hash, i, total, content.substr(i * chunk, chunk));
        // In a helper, ASSERT leaves only the helper; the calling test goes on and may report
        // further failures that follow from this one.
        ASSERT_EQ(r.status, 200) << r.body;
      }
      auto done = Complete(session, hash, total);
      ASSERT_EQ(done.status, 200) << done.body;
    }
  }

  // Looks only in the first pool, which is enough while the device's account belongs to a single
  // pool. Returns null when the livery is not listed.
  Json SyncLivery(const std::string& token, std::int64_t livery_id) {
    Json sync = Agent("GET", "/api/v1/agent/sync", token).JsonBody();
    for (const auto& l : sync["pools"][0]["liveries"]) {
      if (l["id"] == livery_id) return l;
    }
    return nullptr;
  }

  std::int64_t pilot_ = 0, wingman_ = 0, pool_ = 0;
  std::string token_;
};

TEST_F(UploadTest, FullUploadCreatesALiveryOwnedByTheUploader) {
  const Files files = {{"description.lua", "name = 'Mine'"},
                       {"tex/a.dds", "0123456789abcdef"},
                       {"tex/copy.dds", "0123456789abcdef"},  // same content, one blob
                       {"tex/b.dds", "bbbbbbbbbbb"}};
  auto opened = Open("F-16C_50", "Mine", files);
  ASSERT_EQ(opened.status, 200) << opened.body;
  Json open = opened.JsonBody();
  const std::string session = open["session_id"];
  EXPECT_FALSE(session.empty());
  // The livery id is known from the open on, before the livery exists; the commit below must
  // answer with the same one.
  EXPECT_GT(open["livery_id"].get<int>(), 0);
  EXPECT_EQ(open["chunk_size"], 52428800);
  ASSERT_EQ(open["needed"].size(), 3u);
  // The needed list follows the order of the files sent, and description.lua sorts first. Its
  // content has 13 characters.
  EXPECT_EQ(open["needed"][0]["hash"], Sha256Hex("name = 'Mine'"));
  EXPECT_EQ(open["needed"][0]["size"], 13);

  // Chunks may be smaller than the announced size. With 5 bytes each, the blobs of 13, 16 and 11
  // bytes take 3, 4 and 3 chunks.
  SendNeeded(session, open["needed"], files, 5);
  Json status = Status(session).JsonBody();
  EXPECT_EQ(status["session_id"], session);
  EXPECT_EQ(status["state"], "open");
  EXPECT_EQ(status["needed"], Json::array());
  EXPECT_EQ(status["complete"].size(), 3u);
  // Received chunks are listed only for blobs still in progress, so nothing is left once all are
  // complete.
  EXPECT_EQ(status["received_chunks"], Json::object());

  auto committed = Commit(session);
  ASSERT_EQ(committed.status, 200) << committed.body;
  Json commit = committed.JsonBody();
  EXPECT_EQ(commit["livery_id"], open["livery_id"]);
  EXPECT_EQ(commit["version_no"], 1);

  Json mine = SyncLivery(token_, commit["livery_id"]);
  ASSERT_FALSE(mine.is_null());
  EXPECT_EQ(mine["owned_by_me"], true);
  EXPECT_EQ(mine["version_id"], commit["version_id"]);
  EXPECT_EQ(mine["status"], "active");
  // Files are counted by path: the content that occurs twice is one blob but adds two files and 16
  // bytes twice, 56 in all.
  EXPECT_EQ(mine["file_count"], 4);
  EXPECT_EQ(mine["total_bytes"], 13 + 16 + 16 + 11);
  // The expected hash is built from the test's own paths and contents, not from anything the
  // service returned.
  std::vector<VersionFile> expected;
  for (const auto& [path, content] : files) {
    expected.push_back({path, Sha256Hex(content), static_cast<std::int64_t>(content.size())});
  }
  EXPECT_EQ(mine["manifest_hash"], ManifestHash(expected));
  // The same livery seen by another member's device: it is listed, but not as owned.
  EXPECT_EQ(SyncLivery(NewDevice(wingman_), commit["livery_id"])["owned_by_me"], false);

  auto blob = Agent("GET", "/api/v1/agent/blobs/" + Sha256Hex("bbbbbbbbbbb"), token_);
  EXPECT_EQ(blob.body, "bbbbbbbbbbb");
  // The session is closed now.
  EXPECT_EQ(Status(session).status, 410);
  // A closed session answers 410 to status and chunks but 409 to a second commit.
  EXPECT_EQ(Commit(session).status, 409);
  EXPECT_EQ(Put(session, Sha256Hex("bbbbbbbbbbb"), 0, 1, "bbbbbbbbbbb").status, 410);
}

// Follows one livery through two versions: unchanged content is refused, while changed content
// keeps the livery id and raises the version number.
TEST_F(UploadTest, NextVersionsAndIdenticalContent) {
  Files files = {{"description.lua", "v1"}, {"a.dds", "aaaa"}};
  Json open = Open("A-10CII", "Hog", files).JsonBody();
  SendNeeded(open["session_id"], open["needed"], files, 1024);
  Json first = Commit(open["session_id"]).JsonBody();

  // The refusal comes at open, before any chunk is sent. The word in the detail is checked because
  // an agent relies on it to tell this 409 from others.
  auto identical = Open("A-10CII", "Hog", files);
  EXPECT_EQ(identical.status, 409);
  EXPECT_NE(identical.JsonBody()["detail"].get<std::string>().find("identical"), std::string::npos);
  // Names compare without letter case.
  EXPECT_EQ(Open("a-10cii", "HOG", files).status, 409);

  // One changed file is enough to make the content differ, and only its blob has to be sent.
  files["description.lua"] = "v2";
  auto second_open = Open("A-10CII", "Hog", files);
  ASSERT_EQ(second_open.status, 200);
  Json second = second_open.JsonBody();
  EXPECT_EQ(second["livery_id"], first["livery_id"]);
  ASSERT_EQ(second["needed"].size(), 1u);  // a.dds is stored already
  EXPECT_EQ(second["needed"][0]["hash"], Sha256Hex("v2"));
  SendNeeded(second["session_id"], second["needed"], files, 1024);
  Json commit = Commit(second["session_id"]).JsonBody();
  EXPECT_EQ(commit["livery_id"], first["livery_id"]);
  EXPECT_EQ(commit["version_no"], 2);
  EXPECT_NE(commit["version_id"], first["version_id"]);

  // A withdrawn livery keeps refusing its current content as identical.
  Admin("POST", "/admin/liveries/" + std::to_string(commit["livery_id"].get<int>()) + "/status",
        {{"status", "withdrawn"}});
  EXPECT_EQ(Open("A-10CII", "Hog", files).status, 409);
}

// Both sessions are opened before either commits, so the check at open passes twice and the one at
// commit has to refuse the second. Session b sends nothing itself: the first session has already
// stored the blob under the same hash.
TEST_F(UploadTest, CommitOfIdenticalContentFromTwoSessionsConflicts) {
  Files files = {{"description.lua", "same"}};
  Json a = Open("X", "Y", files).JsonBody();
  Json b = Open("X", "Y", files).JsonBody();
  SendNeeded(a["session_id"], a["needed"], files, 64);
  ASSERT_EQ(Commit(a["session_id"]).status, 200);
  auto second = Commit(b["session_id"]);
  EXPECT_EQ(second.status, 409);
  EXPECT_NE(second.JsonBody()["detail"].get<std::string>().find("identical"), std::string::npos);
}

// Blobs are found by hash across pools. The pilot is not a member of the other pool, yet its
// big.dds does not have to be sent again.
TEST_F(UploadTest, BlobsTheServiceHoldsAreNotNeeded) {
  std::int64_t other_pool = CreatePool("Elsewhere");
  AddMember(other_pool, wingman_);
  Publish(other_pool, wingman_, "X", "Y", {{"description.lua", "shared"}, {"big.dds", "BIG"}});
  Json open = Open("Z", "W", {{"description.lua", "mine"}, {"big.dds", "BIG"}}).JsonBody();
  ASSERT_EQ(open["needed"].size(), 1u);
  EXPECT_EQ(open["needed"][0]["hash"], Sha256Hex("mine"));
}

// The cases share one session and depend on their order. "first chunk" fixes the total at 2, which
// "total changed" then contradicts with 3 and "resent chunk" repeats unchanged. The cases before
// it must be refused without leaving a chunk behind.
TEST_F(UploadTest, ChunkRequestsAreChecked) {
  Json open = Open("X", "Y", {{"description.lua", "0123456789"}}).JsonBody();
  const std::string s = open["session_id"];
  const std::string h = Sha256Hex("0123456789");
  struct Case {
    std::string name;
    std::string session, hash;
    int index;
    std::string bytes;
    testing::Headers headers;
    int status;
  };
  // Two chunks allow the indexes 0 and 1, so index 2 is already past the total. The blob has 10
  // bytes, which makes a chunk of 11 too large whatever its index.
  const testing::Headers ok2 = {{"Content-Type", "application/octet-stream"}, {"X-Chunk-Total", "2"}};
  const std::vector<Case> cases = {
      {"no total", s, h, 0, "01234", {{"Content-Type", "application/octet-stream"}}, 400},
      {"bad total", s, h, 0, "01234",
       {{"Content-Type", "application/octet-stream"}, {"X-Chunk-Total", "two"}}, 400},
      {"index past total", s, h, 2, "01234", ok2, 400},
      {"wrong type", s, h, 0, "01234", {{"Content-Type", "text/plain"}, {"X-Chunk-Total", "2"}}, 415},
      {"unknown session", "feedface", h, 0, "01234", ok2, 404},
      {"foreign blob", s, Sha256Hex("other"), 0, "01234", ok2, 404},
      {"larger than blob", s, h, 0, std::string(11, 'x'), ok2, 413},
      {"first chunk", s, h, 0, "01234", ok2, 200},
      {"total changed", s, h, 1, "56789",
       {{"Content-Type", "application/octet-stream"}, {"X-Chunk-Total", "3"}}, 409},
      {"resent chunk", s, h, 0, "01234", ok2, 200},
  };
  for (const auto& c : cases) {
    // The total of 0 is not sent, because every case brings its own headers.
    auto r = Put(c.session, c.hash, c.index, 0, c.bytes, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Each refusal must explain itself with a text in `detail`; accepted chunks are exempt.
    EXPECT_TRUE(r.JsonBody()["detail"].is_string() || r.status == 200) << c.name;
  }
  // Another account cannot see the session at all.
  std::string stranger = NewDevice(wingman_);
  // The answer is 404 and not 403, the same as for a session that does not exist.
  EXPECT_EQ(Agent("GET", "/api/v1/agent/uploads/" + s, stranger).status, 404);
  EXPECT_EQ(Agent("DELETE", "/api/v1/agent/uploads/" + s, stranger).status, 404);
}

// Chunks are sent out of order, 2 before 0, and are listed in ascending order. The ten bytes are
// split 4, 4 and 2, and chunk 1 is held back to see how the service reports the gap.
TEST_F(UploadTest, StatusListsReceivedChunksForResuming) {
  const std::string content = "aaaabbbbcc";
  Json open = Open("X", "Y", {{"description.lua", content}}).JsonBody();
  const std::string s = open["session_id"];
  const std::string h = Sha256Hex(content);
  ASSERT_EQ(Put(s, h, 2, 3, "cc").status, 200);
  ASSERT_EQ(Put(s, h, 0, 3, "aaaa").status, 200);
  Json status = Status(s).JsonBody();
  // A blob with only some of its chunks still counts as needed.
  EXPECT_EQ(status["needed"], Json::array({h}));
  EXPECT_EQ(status["complete"], Json::array());
  EXPECT_EQ(status["received_chunks"][h], Json::array({0, 2}));
  EXPECT_EQ(status["chunk_size"], 52428800);

  auto missing = Complete(s, h, 3);
  EXPECT_EQ(missing.status, 409);
  // The detail names the missing index, so that an agent can send just that chunk.
  EXPECT_EQ(missing.JsonBody()["detail"], "chunks missing for this blob: 1");
  EXPECT_EQ(Complete(s, h, 2).status, 409);  // not the announced chunk count
  // A count of 0 is refused as invalid input with 422, whereas a wrong but possible count is a
  // conflict.
  EXPECT_EQ(Complete(s, h, 0).status, 422);
  ASSERT_EQ(Put(s, h, 1, 3, "bbbb").status, 200);
  ASSERT_EQ(Complete(s, h, 3).status, 200);
  EXPECT_EQ(Complete(s, h, 3).status, 200);  // completing twice is harmless
  // A completed blob takes no more chunks, not even one with the right bytes.
  EXPECT_EQ(Put(s, h, 0, 3, "aaaa").status, 409);
  status = Status(s).JsonBody();
  EXPECT_EQ(status["complete"], Json::array({h}));
  EXPECT_EQ(status["received_chunks"], Json::object());
}

TEST_F(UploadTest, CompleteRefusesContentThatDoesNotMatchTheHash) {
  const std::string content = "the real content";
  Json open = Open("X", "Y", {{"description.lua", content}}).JsonBody();
  const std::string s = open["session_id"];
  const std::string h = Sha256Hex(content);
  std::string wrong = content;
  // Changes one byte and keeps the length, so only the hash can show the difference.
  wrong[3] = '!';
  ASSERT_EQ(Put(s, h, 0, 1, wrong).status, 200);
  auto refused = Complete(s, h, 1);
  EXPECT_EQ(refused.status, 422);
  // The refusal names the blob by the first 12 digits of its hash.
  EXPECT_NE(refused.JsonBody()["detail"].get<std::string>().find(h.substr(0, 12)),
            std::string::npos);
  // The bad chunks are gone, so the agent sends the blob again.
  Json status = Status(s).JsonBody();
  EXPECT_EQ(status["needed"], Json::array({h}));
  EXPECT_EQ(status["received_chunks"], Json::object());
  // The blob is now split in two, where the first attempt announced one chunk. This works only if
  // the old total was dropped along with the bad chunk.
  ASSERT_EQ(Put(s, h, 0, 2, content.substr(0, 4)).status, 200);
  ASSERT_EQ(Put(s, h, 1, 2, content.substr(4)).status, 200);
  EXPECT_EQ(Complete(s, h, 2).status, 200);
  EXPECT_EQ(Commit(s).status, 200);
}

TEST_F(UploadTest, LargeChunksArriveIntact) {
  // Several megabytes per chunk: the body is streamed to disk in many reads.
  const Files files = {{"description.lua", "big"},
                       {"big.dds", DemoFileContent("upload-large-chunks", 3 * 1024 * 1024 + 5)}};
  Json open = Open("X", "Large", files).JsonBody();
  // The large file has 3 MiB and 5 bytes, so it goes as one chunk of 2 MiB and one of 1 MiB and 5
  // bytes.
  SendNeeded(open["session_id"], open["needed"], files, 2 * 1024 * 1024);
  auto commit = Commit(open["session_id"]);
  ASSERT_EQ(commit.status, 200) << commit.body;
  auto blob = Agent("GET", "/api/v1/agent/blobs/" + Sha256Hex(files.at("big.dds")), token_);
  EXPECT_EQ(blob.body.size(), files.at("big.dds").size());
  // Comparing hashes instead of contents keeps megabytes out of the failure message.
  EXPECT_EQ(Sha256Hex(blob.body), Sha256Hex(files.at("big.dds")));
}

TEST_F(UploadTest, EmptyBlobIsOneEmptyChunk) {
  Files files = {{"description.lua", ""}};
  Json open = Open("X", "Empty", files).JsonBody();
  // A blob of size 0 is still listed as needed, so the client must send and complete it like any
  // other.
  ASSERT_EQ(open["needed"].size(), 1u);
  EXPECT_EQ(open["needed"][0]["size"], 0);
  const std::string h = open["needed"][0]["hash"];
  ASSERT_EQ(Put(open["session_id"], h, 0, 1, "").status, 200);
  ASSERT_EQ(Complete(open["session_id"], h, 1).status, 200);
  auto commit = Commit(open["session_id"]);
  ASSERT_EQ(commit.status, 200) << commit.body;
  Json livery = SyncLivery(token_, commit.JsonBody()["livery_id"]);
  // The hash is written out as a fixed value. A change in how manifests are hashed shows up here,
  // which a comparison with ManifestHash itself would miss.
  EXPECT_EQ(livery["manifest_hash"],
            "a779e4ca8905ac245a142050187aba816168ef79195fd8ba0f375226bc1934db");
}

TEST_F(UploadTest, CommitNeedsEveryBlobAndAbortClosesTheSession) {
  Files files = {{"description.lua", "d"}, {"a.dds", "a"}};
  Json open = Open("X", "Y", files).JsonBody();
  const std::string s = open["session_id"];
  // Commits before any blob has been sent.
  auto early = Commit(s);
  EXPECT_EQ(early.status, 409);
  EXPECT_NE(early.JsonBody()["detail"].get<std::string>().find("not uploaded"), std::string::npos);
  EXPECT_EQ(Status(s).JsonBody()["state"], "open");  // a failed commit leaves it open

  auto aborted = Agent("DELETE", "/api/v1/agent/uploads/" + s, token_);
  EXPECT_EQ(aborted.status, 200);
  // Aborting twice gives 200 both times, so an agent can repeat an abort whose answer it lost.
  // Only a session that never existed gives 404.
  EXPECT_EQ(Agent("DELETE", "/api/v1/agent/uploads/" + s, token_).status, 200);
  EXPECT_EQ(Status(s).status, 410);
  EXPECT_EQ(Put(s, Sha256Hex("a"), 0, 1, "a").status, 410);
  EXPECT_EQ(Complete(s, Sha256Hex("a"), 1).status, 410);
  EXPECT_EQ(Commit(s).status, 409);
  EXPECT_EQ(Agent("DELETE", "/api/v1/agent/uploads/unknown", token_).status, 404);
  // The abort also removes the session's folder from disk.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "uploads" / s));
}

TEST_F(UploadTest, OpenChecksPoolRoleAndOwnership) {
  Publish(pool_, wingman_, "FA-18C_hornet", "Grey", {{"description.lua", "w"}});
  // The contents differ and the names match only without letter case, so this refusal is about the
  // owner and not about identical files.
  auto taken = Open("fa-18c_HORNET", "grey", {{"description.lua", "p"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_NE(taken.JsonBody()["detail"].get<std::string>().find("another member"),
            std::string::npos);

  std::int64_t viewer = CreateAccount("viewer");
  AddMember(pool_, viewer, "viewer");
  // A viewer is a member whose role does not allow sharing; the outsider below has no membership
  // at all. Both get 403.
  EXPECT_EQ(Open("X", "Y", {{"description.lua", "v"}}, NewDevice(viewer)).status, 403);
  std::int64_t outsider = CreateAccount("outsider");
  EXPECT_EQ(Open("X", "Y", {{"description.lua", "o"}}, NewDevice(outsider)).status, 403);
  // Open() always names the fixture's pool, so the request for an unknown pool is built by hand.
  auto no_pool = Agent("POST", "/api/v1/agent/uploads", token_,
                       {{"pool_id", 999999},
                        {"aircraft_folder", "X"},
                        {"livery_name", "Y"},
                        {"files", FileList({{"description.lua", ""}})}});
  EXPECT_EQ(no_pool.status, 404);
}

TEST_F(UploadTest, OpenValidatesTheFileList) {
  const std::string h = Sha256Hex("x");
  // Every path gets the same valid hash and size, so a case that uses this fails only because of
  // its path. One hash under two paths is allowed as long as the sizes agree.
  auto file = [&](const std::string& path) { return Json{{"path", path}, {"hash", h}, {"size", 1}}; };
  const Json desc = file("description.lua");
  struct Case {
    std::string name;
    Json body;
  };
  // The defaults are valid names, so that each case below breaks a single rule.
  auto body = [&](Json files, std::string aircraft = "X", std::string name = "Y") {
    return Json{{"pool_id", pool_}, {"aircraft_folder", aircraft}, {"livery_name", name},
                {"files", std::move(files)}};
  };
  const std::vector<Case> cases = {
      {"no description", body(Json::array({file("a.dds")}))},
      {"description below the top", body(Json::array({file("sub/description.lua")}))},
      {"parent path", body(Json::array({desc, file("../evil.dds")}))},
      {"absolute path", body(Json::array({desc, file("/etc/x")}))},
      {"backslash", body(Json::array({desc, file("a\\b.dds")}))},
      {"empty segment", body(Json::array({desc, file("a//b.dds")}))},
      {"dot segment", body(Json::array({desc, file("./a.dds")}))},
      {"listed twice", body(Json::array({desc, desc}))},
      {"bad hash", body(Json::array({{{"path", "description.lua"}, {"hash", "ABC"}, {"size", 1}}}))},
      {"negative size",
       body(Json::array({{{"path", "description.lua"}, {"hash", h}, {"size", -1}}}))},
      {"one hash two sizes",
       body(Json::array({desc, {{"path", "b.dds"}, {"hash", h}, {"size", 2}}}))},
      {"files not an array", body(Json::object())},
      {"bad aircraft", body(Json::array({desc}), "..")},
      {"name with slash", body(Json::array({desc}), "X", "a/b")},
      {"empty name", body(Json::array({desc}), "X", "")},
  };
  for (const auto& c : cases) {
    auto r = Agent("POST", "/api/v1/agent/uploads", token_, c.body);
    // Every case must give 422, which also shows that bad input is refused as such and not taken
    // for a conflict or a missing pool.
    EXPECT_EQ(r.status, 422) << c.name << ": " << r.body;
    EXPECT_TRUE(r.JsonBody()["detail"].is_string()) << c.name;
  }
  // Letter case of description.lua does not matter.
  EXPECT_EQ(Agent("POST", "/api/v1/agent/uploads", token_, body(Json::array({file("Description.LUA")})))
                .status,
            200);
}

// Clients such as libcurl ask before sending a large body; the service must say go ahead.
TEST_F(UploadTest, ExpectContinueIsAnswered) {
  const std::string content(4000, 'z');
  Json open = Open("X", "Y", {{"description.lua", content}}).JsonBody();
  const std::string target = "/api/v1/agent/uploads/" + open["session_id"].get<std::string>() +
                             "/blobs/" + Sha256Hex(content) + "/chunks/0";
  namespace asio = boost::asio;
  // Sends only the request header, waits for the first answer and sends the body only if that is a
  // 100. Returns the first answer; `reply` receives everything up to the end of the connection.
  // Raw sockets are used because Fetch sends header and body together.
  auto exchange = [&](const std::string& path, std::string& reply) {
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), port()});
    // Content-Length announces 4000 bytes that are not sent yet. `Connection: close` makes the
    // service hang up after its answer, which ends the read loop below.
    std::string head = "PUT " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                       "\r\nContent-Type: application/octet-stream\r\nX-Chunk-Total: 1\r\n"
                       "Content-Length: " + std::to_string(content.size()) +
                       "\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    asio::streambuf buf;
    asio::read_until(socket, buf, "\r\n\r\n");
    // read_until may take in more than the header it waits for, so `first` can already hold part
    // of what follows.
    std::string first(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    if (first.starts_with("HTTP/1.1 100")) {
      // Drops the 100 answer from the buffer; it is kept in `first` and would otherwise appear
      // twice in `reply`.
      buf.consume(buf.size());
      asio::write(socket, asio::buffer(content));
    }
    boost::system::error_code ec;
    // The error code form is needed because the closing of the connection arrives as an error,
    // which here is the normal end.
    asio::read(socket, buf, asio::transfer_at_least(1), ec);
    while (!ec) asio::read(socket, buf, asio::transfer_at_least(1), ec);  // until close
    reply = first + std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    return first;
  };
  std::string reply;
  std::string first = exchange(target, reply);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 100 Continue")) << first;
  // The 100 is only an interim answer; the final 200 after the body shows that the chunk was
  // stored.
  EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;

  // A refused chunk is answered at once, without asking for the body.
  std::string refused_reply;
  std::string refused = exchange("/api/v1/agent/uploads/nope/blobs/" + Sha256Hex(content) +
                                     "/chunks/0",
                                 refused_reply);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 404")) << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;
}

}  // namespace
}  // namespace crv::devservice
