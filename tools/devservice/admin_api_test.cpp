// The admin interface: setting up records, publishing from a folder, and the views that tests
// and demos read back.
#include <gtest/gtest.h>

#include "manifest_hash.h"
#include "sha256.h"
#include "test_support.h"

namespace crv::devservice {
namespace {

using testing::WriteFile;

// In these tests Admin gives the JSON of an answer, AdminRaw gives the whole response so that the
// status of a refusal can be checked, and Agent calls the agent's API with a device token.
class AdminTest : public testing::ServiceTest {};

// Five files go into the folder but only description.lua and textures/Body.dds may be published;
// Thumbs.db, .crv.json and half.tmp must be left out.
TEST_F(AdminTest, PublishFromAFolderUsesTheAgentsManifestRules) {
  std::int64_t account = CreateAccount("wingman");
  std::int64_t pool = CreatePool("Squadron");
  AddMember(pool, account, "owner");
  testing::TempDir src;
  const auto folder = src.path() / "My Livery";
  WriteFile(folder / "description.lua", "livery = {}");
  WriteFile(folder / "textures" / "Body.dds", "BODY");
  WriteFile(folder / "Thumbs.db", "clutter");
  WriteFile(folder / ".crv.json", "{}");
  WriteFile(folder / "half.tmp", "partial");

  Json commit = Admin("POST", "/admin/liveries/publish",
                      {{"pool_id", pool},
                       {"user_name", "wingman"},
                       {"aircraft_folder", "F-16C_50"},
                       {"livery_name", "My Livery"},
                       {"folder", folder.string()}});
  EXPECT_EQ(commit["version_no"], 1);
  EXPECT_EQ(commit["file_count"], 2);
  // "livery = {}" is 11 bytes and "BODY" is 4, so a total above 15 would mean that a file to be
  // skipped was counted.
  EXPECT_EQ(commit["total_bytes"], 11 + 4);
  // The manifest hash is worked out here from the expected list, with paths relative to the folder
  // and joined by forward slashes, and compared with the one the service reports.
  std::vector<VersionFile> expected = {{"description.lua", Sha256Hex("livery = {}"), 11},
                                       {"textures/Body.dds", Sha256Hex("BODY"), 4}};
  EXPECT_EQ(commit["manifest_hash"], ManifestHash(expected));
  Json blob = Admin("GET", "/admin/blobs/" + Sha256Hex("BODY"));
  EXPECT_EQ(blob["size"], 4);
  // Skipped files must not reach the blob store either, so the content of Thumbs.db is looked up
  // by its hash.
  EXPECT_EQ(AdminRaw("GET", "/admin/blobs/" + Sha256Hex("clutter")).status, 404);

  // Publishing the same folder again is refused as identical; a change makes version 2.
  auto again = AdminRaw("POST", "/admin/liveries/publish",
                        {{"pool_id", pool},
                         {"account_id", account},
                         {"aircraft_folder", "F-16C_50"},
                         {"livery_name", "My Livery"},
                         {"folder", folder.string()}});
  EXPECT_EQ(again.status, 409);
  // Changing one file's content is enough for a new version, and the unchanged pool, aircraft and
  // name must keep it under the same livery id.
  WriteFile(folder / "textures" / "Body.dds", "BODY2");
  Json second = Admin("POST", "/admin/liveries/publish",
                      {{"pool_id", pool},
                       {"account_id", account},
                       {"aircraft_folder", "F-16C_50"},
                       {"livery_name", "My Livery"},
                       {"folder", folder.string()}});
  EXPECT_EQ(second["version_no"], 2);
  EXPECT_EQ(second["livery_id"], commit["livery_id"]);
}

// Inline paths are neither normalised nor refused: "../escape.dds" must come back through the
// agent API exactly as it was given.
TEST_F(AdminTest, InlinePublishingTakesOddPathsAsTheyAre) {
  std::int64_t account = CreateAccount("tester");
  std::int64_t pool = CreatePool("P");
  AddMember(pool, account);
  Json commit = Admin("POST", "/admin/liveries/publish",
                      {{"pool_id", pool},
                       {"account_id", account},
                       {"aircraft_folder", "A"},
                       {"livery_name", "B"},
                       {"files",
                        {{{"path", "../escape.dds"}, {"text", "x"}},
                         {{"path", "bin.dds"}, {"base64", "AP8="}}}}});
  std::string token = NewDevice(account);
  auto files = Agent("GET",
                     "/api/v1/agent/versions/" + std::to_string(commit["version_id"].get<int>()) +
                         "/files",
                     token)
                   .JsonBody()["files"];
  // An assertion that stops the test, since the lines below index both entries.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["path"], "../escape.dds");
  // The explicit length is needed because the first byte is zero: built from the literal alone,
  // the string would end before it. "AP8=" decodes to these two bytes.
  EXPECT_EQ(files[1]["hash"], Sha256Hex(std::string("\x00\xff", 2)));
  EXPECT_EQ(files[1]["size"], 2);
}

// Runs a table of bad requests against a service that holds one account "a" and one pool "p". The
// account is deliberately not a member of the pool, which is what the 403 for inline publishing
// rests on.
TEST_F(AdminTest, SetupErrorsAreReported) {
  std::int64_t account = CreateAccount("a");
  std::int64_t pool = CreatePool("p");
  struct Case {
    std::string method, path;
    Json body;
    int status;
  };
  // The expected codes separate a taken name (409), a missing or unacceptable field (422), an
  // unknown record, folder or code (404) and an account without membership (403). The last two
  // rows have a null body because the router refuses them before a body would be read.
  const std::vector<Case> cases = {
      {"POST", "/admin/accounts", {{"name", "a"}}, 409},
      {"POST", "/admin/accounts", {{"name", ""}}, 422},
      {"POST", "/admin/accounts", Json::object(), 422},
      {"POST", "/admin/pools/999/members", {{"account_id", account}}, 404},
      {"POST", "/admin/pools/" + std::to_string(pool) + "/members",
       {{"account_id", account}, {"role", "king"}}, 422},
      {"POST", "/admin/devices", {{"account_id", 999}}, 404},
      {"POST", "/admin/liveries/999/status", {{"status", "hidden"}}, 404},
      {"POST", "/admin/exclusions", {{"pool_id", pool}, {"account_id", account}}, 422},
      {"POST", "/admin/exclusions",
       {{"pool_id", pool}, {"account_id", account}, {"aircraft_folder", "A"}}, 404},
      {"POST", "/admin/liveries/publish",
       {{"pool_id", pool}, {"account_id", account}, {"aircraft_folder", "A"},
        {"livery_name", "B"}, {"folder", "/nonexistent/folder"}}, 404},
      {"POST", "/admin/liveries/publish",
       {{"pool_id", pool}, {"account_id", account}, {"aircraft_folder", "A"},
        {"livery_name", "B"}, {"files", {{{"path", "a"}, {"text", "x"}}}}}, 403},
      {"POST", "/admin/links/approve", {{"code", "NOPE-NOPE"}, {"account_id", account}}, 404},
      {"GET", "/admin/nothing", nullptr, 404},
      {"PUT", "/admin/accounts", nullptr, 405},
  };
  for (const auto& c : cases) {
    auto r = AdminRaw(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.dump() << " -> "
                                  << r.body;
    // Whatever the status, a refusal must explain itself in a "detail" string, including those
    // that come from the router.
    EXPECT_TRUE(r.JsonBody()["detail"].is_string()) << c.path;
  }
  // Sent through Fetch as raw text, because AdminRaw takes a JSON value and could not produce the
  // broken body "{". Unparsable text is 400, unlike the 422 for a missing field.
  auto not_json = testing::Fetch(port(), "POST", "/admin/accounts", "{",
                                 {{"Content-Type", "application/json"}});
  EXPECT_EQ(not_json.status, 400);
}

// Follows one membership through the agent's sync answer: present with its role, then with a
// changed role, then gone.
TEST_F(AdminTest, RemovingAMemberTakesThePoolOutOfItsSync) {
  std::int64_t account = CreateAccount("pilot");
  std::int64_t pool = CreatePool("Squadron");
  AddMember(pool, account, "admin");
  std::string token = NewDevice(account);
  Json sync = Agent("GET", "/api/v1/agent/sync", token).JsonBody();
  ASSERT_EQ(sync["pools"].size(), 1u);
  EXPECT_EQ(sync["pools"][0]["role"], "admin");
  AddMember(pool, account, "viewer");  // a second add changes the role
  EXPECT_EQ(Agent("GET", "/api/v1/agent/sync", token).JsonBody()["pools"][0]["role"], "viewer");
  Admin("DELETE", "/admin/pools/" + std::to_string(pool) + "/members/" + std::to_string(account));
  // The device token still works after the removal; the answer just has an empty list of pools.
  EXPECT_EQ(Agent("GET", "/api/v1/agent/sync", token).JsonBody()["pools"], Json::array());
  // A second removal finds no membership and must say so with 404 instead of repeating the
  // success.
  EXPECT_EQ(AdminRaw("DELETE", "/admin/pools/" + std::to_string(pool) + "/members/" +
                                   std::to_string(account))
                .status,
            404);
}

TEST_F(AdminTest, RemovingABlobMakesAnUploadNeedItAgain) {
  std::int64_t account = CreateAccount("uploader");
  std::int64_t pool = CreatePool("Squadron");
  AddMember(pool, account);
  Publish(pool, account, "A-10CII", "Stored", {{"description.lua", ""}});
  const std::string empty = Sha256Hex("");
  EXPECT_EQ(Admin("GET", "/admin/blobs/" + empty)["size"], 0);
  const std::string token = NewDevice(account);
  // Opens an upload of one empty file under another livery name and returns the "needed" list, the
  // content the service does not have yet. The request is the same each time, so a different
  // result can only come from the blob store.
  auto open = [&] {
    return Agent("POST", "/api/v1/agent/uploads", token,
                 {{"pool_id", pool},
                  {"aircraft_folder", "A-10CII"},
                  {"livery_name", "Again"},
                  {"files",
                   Json::array({{{"path", "description.lua"}, {"hash", empty}, {"size", 0}}})}})
        .JsonBody()["needed"];
  };
  // The earlier publish stored this content, so nothing has to be sent although the livery is new.
  EXPECT_EQ(open(), Json::array());

  EXPECT_EQ(Admin("DELETE", "/admin/blobs/" + empty), Json({{"ok", true}}));
  auto gone = AdminRaw("GET", "/admin/blobs/" + empty);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.JsonBody()["detail"], "blob not found");
  // With the blob gone, the same request now asks for it by hash and size, even though the
  // published version still refers to it.
  EXPECT_EQ(open(), Json::array({{{"hash", empty}, {"size", 0}}}));
  // A blob already removed and a string that is no hash at all get the same answer.
  for (const std::string& hash : {empty, std::string("not-a-hash")}) {
    auto again = AdminRaw("DELETE", "/admin/blobs/" + hash);
    EXPECT_EQ(again.status, 404) << hash;
    EXPECT_EQ(again.JsonBody()["detail"], "blob not found") << hash;
  }
}

// Creates one record of each kind and checks that the combined state document shows them,
// including links and uploads, which are kept apart from the store.
TEST_F(AdminTest, StateViewListsRecordsLinksUploadsAndSettings) {
  std::int64_t account = CreateAccount("pilot");
  std::int64_t pool = CreatePool("Squadron");
  AddMember(pool, account);
  Publish(pool, account, "A", "B", {{"description.lua", "d"}});
  Agent("POST", "/api/v1/agent/link/start", "",
        {{"device_name", "PC"}, {"token_hash", Sha256Hex("t")}});
  // The file's content is never sent, so the upload stays open and its hash is still listed as
  // wanted below.
  Agent("POST", "/api/v1/agent/uploads", NewDevice(account),
        {{"pool_id", pool},
         {"aircraft_folder", "C"},
         {"livery_name", "D"},
         {"files", {{{"path", "description.lua"}, {"hash", Sha256Hex("n")}, {"size", 1}}}}});
  Json state = Admin("GET", "/admin/state");
  EXPECT_EQ(state["accounts"][0]["name"], "pilot");
  EXPECT_EQ(state["pools"][0]["name"], "Squadron");
  EXPECT_EQ(state["liveries"][0]["aircraft_folder"], "A");
  EXPECT_EQ(state["versions"][0]["file_count"], 1);
  EXPECT_EQ(state["links"][0]["device_name"], "PC");
  EXPECT_EQ(state["links"][0]["state"], "pending");
  EXPECT_EQ(state["uploads"][0]["state"], "open");
  EXPECT_EQ(state["uploads"][0]["wanted"], Json::array({Sha256Hex("n")}));
  EXPECT_EQ(Admin("GET", "/admin/uploads").size(), 1u);

  Json settings = Admin("POST", "/admin/settings", {{"chunk_size", 1024}});
  EXPECT_EQ(settings["chunk_size"], 1024);
  // latest_agent was not in the posted body, so it must still have its earlier value.
  EXPECT_EQ(settings["latest_agent"], "0.1.11");
  // Read back with a separate request, to show that the change was stored and not merely echoed in
  // the answer.
  EXPECT_EQ(Admin("GET", "/admin/settings")["chunk_size"], 1024);
}

}  // namespace
}  // namespace crv::devservice
