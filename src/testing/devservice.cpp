/*
 * A client for the admin interface of the development service. The methods of DevService build a
 * JSON body or a path, pass it to Admin, and pick the members they need out of the answer; Admin
 * alone talks HTTP and turns refusals into errors. The client is shared, and a DevService holds
 * nothing but its address, so its methods can be const and called in any order that the service's
 * own data allows. What the calls create stays in the service, which is why names come from
 * UniqueName.
 */
#include "testing/devservice.h"

#include <atomic>
#include <chrono>

#include "base/base64.h"
#include "platform/host.h"
#include "platform/http.h"

namespace crv::testing {
namespace {

// Gathers the body in memory whatever the status is, so that Admin can quote the text of a
// refusal.
class Collect final : public platform::HttpBodySink {
 public:
  Result<> OnHead(const platform::HttpHead&) override { return {}; }
  Result<bool> OnBody(std::string_view bytes) override {
    body.append(bytes);
    return true;
  }
  std::string body;
};

// Made on the first call and shared by all DevService objects; the language makes this
// initialisation happen once even when threads race.
platform::HttpClient& Transport() {
  static const auto client =
      platform::NewHttpClient(std::chrono::minutes(10), std::chrono::minutes(10));
  return *client;
}

// A member that the answer lacks becomes 0 or an empty text instead of an error.
DevVersion ToVersion(const base::Json& j) {
  DevVersion v;
  v.livery_id = j.value("livery_id", std::int64_t{0});
  v.version_id = j.value("version_id", std::int64_t{0});
  v.version_no = j.value("version_no", std::int64_t{0});
  v.manifest_hash = j.value("manifest_hash", std::string());
  return v;
}

}  // namespace

// The trailing slashes go because Admin appends paths that start with "/"; an address ending in
// "//" loses both.
std::optional<std::string> DevServiceURL() {
  auto url = platform::GetEnv("CRV_DEVSERVICE_URL");
  if (!url || url->empty()) return std::nullopt;
  while (!url->empty() && url->back() == '/') url->pop_back();
  return url;
}

// An unset variable compares unequal to "1", and so does any other value, such as "true".
bool DevServiceRequired() { return platform::GetEnv("CRV_REQUIRE_DEVSERVICE") == "1"; }

Result<base::Json> DevService::Admin(const std::string& method, const std::string& path,
                                     const base::Json& body) const {
  platform::HttpRequest req;
  req.method = method;
  req.url = url_ + path;
  std::string text;
  // A null body sends neither content nor a Content-Type header, as the GET and DELETE calls here
  // do. An empty object is not null and is sent as "{}".
  if (!body.is_null()) {
    text = body.dump();
    req.body = text;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  Collect answer;
  auto head = Transport().Send(req, answer, std::stop_token());
  // This is the case without an answer head; a refusal by the service has a head and is told by
  // its status below. Redirects count as refusals too, since the limit is 300.
  if (!head) return Fail(head.error());
  if (head->status >= 300) {
    return Fail(method + " " + path + ": HTTP " + std::to_string(head->status) + ": " +
                answer.body);
  }
  // An answer without a body is a success and gives null, where the parser would be handed an
  // empty text.
  if (answer.body.empty()) return base::Json();
  auto json = base::ParseJson(answer.body);
  if (!json) return Fail(json.error().Wrap(method + " " + path));
  return *json;
}

// Gives 0 when the service accepts the request but its answer has no "id".
Result<std::int64_t> DevService::CreateAccount(const std::string& name) const {
  auto r = Admin("POST", "/admin/accounts", {{"name", name}});
  if (!r) return Fail(r.error());
  return r->value("id", std::int64_t{0});
}

Result<std::int64_t> DevService::CreatePool(const std::string& name) const {
  auto r = Admin("POST", "/admin/pools", {{"name", name}});
  if (!r) return Fail(r.error());
  return r->value("id", std::int64_t{0});
}

Result<> DevService::AddMember(std::int64_t pool_id, std::int64_t account_id,
                               const std::string& role) const {
  auto r = Admin("POST", "/admin/pools/" + std::to_string(pool_id) + "/members",
                 {{"account_id", account_id}, {"role", role}});
  if (!r) return Fail(r.error());
  return {};
}

// The token is sent only when the caller chose one, and is read back from the answer in both
// cases. The pool_id stays 0 here, as a device is made for an account; NewLinkedDevice fills it
// in.
Result<DevDevice> DevService::CreateDevice(std::int64_t account_id,
                                           const std::string& token) const {
  base::Json body{{"account_id", account_id}, {"name", "test device"}};
  if (!token.empty()) body["token"] = token;
  auto r = Admin("POST", "/admin/devices", body);
  if (!r) return Fail(r.error());
  DevDevice d;
  d.account_id = account_id;
  d.device_id = r->value("device_id", std::int64_t{0});
  d.token = r->value("token", std::string());
  return d;
}

// The clock keeps apart the runs that share a service, and the counter keeps apart calls within
// one clock tick: at tick 500 the prefix "p" gives "p500-0" and then "p500-1".
std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
         "-" + std::to_string(counter++);
}

// Account and pool come first because the membership needs both ids. A failure on the way returns
// at once and leaves in the service what was already made.
Result<DevDevice> DevService::NewLinkedDevice(const std::string& role) const {
  const std::string unique = UniqueName("");
  auto account = CreateAccount("pilot-" + unique);
  if (!account) return Fail(account.error());
  auto pool = CreatePool("squad-" + unique);
  if (!pool) return Fail(pool.error());
  if (auto r = AddMember(*pool, *account, role); !r) return Fail(r.error());
  auto device = CreateDevice(*account);
  if (!device) return Fail(device.error());
  device->pool_id = *pool;
  return device;
}

Result<> DevService::ApproveLink(const std::string& code, std::int64_t account_id) const {
  auto r = Admin("POST", "/admin/links/approve", {{"code", code}, {"account_id", account_id}});
  if (!r) return Fail(r.error());
  return {};
}

Result<> DevService::RefuseLink(const std::string& code) const {
  auto r = Admin("POST", "/admin/links/refuse", {{"code", code}});
  if (!r) return Fail(r.error());
  return {};
}

Result<DevVersion> DevService::Publish(std::int64_t pool_id, std::int64_t account_id,
                                       const std::string& aircraft, const std::string& name,
                                       const std::vector<DevFile>& files, bool exact_name) const {
  // JSON text cannot carry arbitrary bytes, so each file's content travels as Base64.
  base::Json list = base::Json::array();
  for (const DevFile& f : files) {
    list.push_back({{"path", f.path}, {"base64", base::Base64Encode(f.content)}});
  }
  base::Json body = {{"pool_id", pool_id},
                     {"account_id", account_id},
                     {"aircraft_folder", aircraft},
                     {"livery_name", name},
                     {"files", list}};
  // Left out when false, so the service then applies its own default.
  if (exact_name) body["exact_name"] = true;
  auto r = Admin("POST", "/admin/liveries/publish", body);
  if (!r) return Fail(r.error());
  return ToVersion(*r);
}

// Sends the folder's path and not its content, so the service must be able to read that folder
// itself.
Result<DevVersion> DevService::PublishFolder(std::int64_t pool_id, std::int64_t account_id,
                                             const std::string& aircraft, const std::string& name,
                                             const std::string& folder) const {
  auto r = Admin("POST", "/admin/liveries/publish",
                 {{"pool_id", pool_id},
                  {"account_id", account_id},
                  {"aircraft_folder", aircraft},
                  {"livery_name", name},
                  {"folder", folder}});
  if (!r) return Fail(r.error());
  return ToVersion(*r);
}

Result<std::int64_t> DevService::AddFault(const base::Json& rule) const {
  auto r = Admin("POST", "/admin/faults", rule);
  if (!r) return Fail(r.error());
  return r->value("fault_id", std::int64_t{0});
}

Result<> DevService::ClearFaults() const {
  auto r = Admin("DELETE", "/admin/faults");
  if (!r) return Fail(r.error());
  return {};
}

// The prefix goes into the query as it stands, so it must consist of characters that are valid
// there.
Result<base::Json> DevService::Requests(const std::string& prefix) const {
  return Admin("GET", "/admin/requests?path_prefix=" + prefix);
}

Result<> DevService::ClearRequests() const {
  auto r = Admin("DELETE", "/admin/requests");
  if (!r) return Fail(r.error());
  return {};
}

// The service filters by path and this loop by device, keeping the order of the log. An entry
// without a device id counts as device 0.
Result<std::vector<base::Json>> DevService::DeviceRequests(std::int64_t device_id,
                                                           const std::string& prefix) const {
  auto all = Requests(prefix);
  if (!all) return Fail(all.error());
  std::vector<base::Json> mine;
  for (const base::Json& r : *all) {
    if (r.value("device_id", std::int64_t{0}) == device_id) mine.push_back(r);
  }
  return mine;
}

Result<> DevService::RemoveBlob(const std::string& hash) const {
  auto r = Admin("DELETE", "/admin/blobs/" + hash);
  if (!r) return Fail(r.error());
  return {};
}

Result<base::Json> DevService::Settings() const { return Admin("GET", "/admin/settings"); }

// Stops at the first step that fails, so the settings are sent only after both the faults and the
// log were cleared.
Result<> DevService::ResetForTest(const base::Json& settings) const {
  if (auto r = ClearFaults(); !r) return r;
  if (auto r = ClearRequests(); !r) return r;
  auto r = Admin("POST", "/admin/settings", settings);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace crv::testing
