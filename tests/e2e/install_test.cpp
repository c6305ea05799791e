/*
 * Sets up a pool shared by two accounts on the development service, drives the agent through its
 * page's requests and reads back what reached the disk and the service. SetUp must come first,
 * since Publish needs the pool id it stores; the test then starts the agent itself, and Link comes
 * before Sync. Folders are compared as maps from path to content, so one equality check catches
 * missing, extra and changed files.
 */
#include "install_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace crv::e2e {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A missing directory gives an empty map, so callers that must tell it from an empty one check
// existence separately. An error during the walk ends it with the files gathered so far.
Files Tree(const std::string& dir) {
  Files out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) out[fs::relative(it->path(), dir).generic_string()] = ReadFile(it->path().string());
  }
  return out;
}

std::string Text(std::size_t n, int seed) {
  std::string s(n, ' ');
  // The generator's sequence is fixed by the C++ standard, so a test can call Text again with the
  // same size and seed to get the expected content.
  std::mt19937 gen(static_cast<unsigned>(seed));
  for (char& c : s) c = static_cast<char>('a' + gen() % 26);
  return s;
}

void InstallTest::SetUp() {
  AgentTest::SetUp();
  // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
  // checked here.
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_FALSE(service_.url().empty()) << service_.Log();
  for (const char* name : {"alice", "bob"}) {
    ASSERT_FALSE(service_.Admin("POST", "/admin/accounts", {{"name", name}}).is_null());
  }
  json pool = service_.Admin("POST", "/admin/pools", {{"name", "Squad"}});
  ASSERT_FALSE(pool.is_null());
  pool_ = pool["id"];
  for (const char* name : {"alice", "bob"}) {
    ASSERT_FALSE(service_.Admin("POST", "/admin/pools/" + std::to_string(pool_) + "/members",
                                {{"user_name", name}})
                     .is_null());
  }
  for (const char* variant : {"DCS", "DCS.openbeta"}) fs::create_directories(dir_ / ("Saved Games/" + std::string(variant) + "/Liveries"));
  WriteConfig(service_.url());
}

void InstallTest::TearDown() {
  if (agent_process_ && agent_process_->Running()) {
    Page("POST", "/api/quit");
    agent_process_->Wait(15s);
  }
}

void InstallTest::Link() {
  const HttpAnswer started = Page("POST", "/api/link/start");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_FALSE(service_.Admin("POST", "/admin/links/approve",
                              {{"code", started.Json()["code"]}, {"user_name", "alice"}})
                   .is_null());
  ASSERT_TRUE(Eventually([&] { return Status().value("last_sync", "").rfind("0001", 0) != 0 && !Status().value("running", true); }, 60s));
}

json InstallTest::Sync() {
  // Read before the request: a quick cycle could otherwise end first, and the wait would then see
  // no change.
  const std::string before = Status().value("last_sync", "");
  EXPECT_EQ(Page("POST", "/api/sync").status, 200);
  json s;
  EXPECT_TRUE(Eventually([&] {
    s = Status();
    return s.value("last_sync", "") != before && !s.value("running", true);
  }, 120s)) << s.dump();
  return s;
}

json InstallTest::Publish(const std::string& aircraft, const std::string& name, const Files& files) {
  json list = json::array();
  for (const auto& [path, text] : files) list.push_back({{"path", path}, {"text", text}});
  json v = service_.Admin("POST", "/admin/liveries/publish",
                          {{"pool_id", pool_}, {"user_name", "bob"}, {"aircraft_folder", aircraft},
                           {"livery_name", name}, {"files", list}});
  EXPECT_FALSE(v.is_null());
  return v;
}

std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> InstallTest::Report() {
  std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> out;
  json r = service_.Admin("GET", "/admin/reports");
  for (const json& s : r.value("states", json::array())) {
    for (const json& i : s["items"]) {
      // A null version becomes 0, so a conflict with nothing installed reads as (id, "conflict",
      // 0).
      out.emplace_back(i["livery_id"], i["state"], i["installed_version_id"].is_null() ? 0 : i["installed_version_id"].get<std::int64_t>());
    }
  }
  return out;
}

int InstallTest::BlobRequests() {
  json r = service_.Admin("GET", "/admin/requests?path_prefix=/api/v1/agent/blobs/");
  // -1 keeps an unusable answer from passing as zero downloads.
  return r.is_array() ? static_cast<int>(r.size()) : -1;
}

std::string InstallTest::Livery(const std::string& variant, const std::string& aircraft, const std::string& name) {
  return dir_ / ("Saved Games/" + variant + "/Liveries/" + aircraft + "/" + name);
}

Files InstallTest::Content(const std::string& folder) {
  Files f = Tree(folder);
  f.erase(".crv.json");
  return f;
}

}  // namespace crv::e2e
