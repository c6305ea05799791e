/*
 * Maps HTTP calls under "/admin/" to operations on the service's stores. The constructor registers
 * a handler for each method and path pattern, and Handle finds the matching route and runs its
 * handler with the request, the body reader and the path parameters. Handlers that take input
 * follow one order: path ids, then the JSON body, then its fields, returning an error response at
 * the first failure, so nothing is changed until the input has parsed. Rules about the records
 * themselves are left to the stores, whose ApiError becomes the response. The state sits in stores
 * owned elsewhere; only the routes belong to this object.
 */
#include "admin_api.h"

#include "encoding.h"
#include "json_fields.h"
#include "link_page.h"
#include "publish.h"
#include "sha256.h"

namespace crv::devservice {

namespace {

// 256 << 20 is 268,435,456 bytes. Base64 turns 3 bytes into 4 characters, so a single request can
// carry somewhat under 192 MiB of binary content.
constexpr std::uint64_t kAdminBodyLimit = 256ull << 20;  // inline publishing carries content

// Reads the body as a JSON object; an empty body is an empty object.
std::expected<Json, Response> ReadJson(Call& call) {
  auto text = call.body.ReadAll(kAdminBodyLimit);
  if (!text) return std::unexpected(ErrorResponse(413, "request body is too large"));
  // A call without a body therefore gets as far as the field checks and is told which field is
  // missing, while text that does not parse is refused below.
  if (text->empty()) return Json::object();
  auto json = ParseJsonObject(*text);
  if (!json) return std::unexpected(ErrorResponse(json.error()));
  return *json;
}

// Reads the i-th "{}" of the route pattern, counted from 0: for "/admin/pools/7/members/12", index
// 0 gives 7 and index 1 gives 12. Text that is not an integer is answered with 404, like a record
// that does not exist. The index is not checked, so it must be below the number of placeholders in
// the handler's own pattern.
std::expected<std::int64_t, Response> IdParam(const Call& call, std::size_t i) {
  auto id = ParseInt64(call.params[i]);
  if (!id) return std::unexpected(ErrorResponse(404, "not found"));
  return *id;
}

Response Ok() { return JsonResponse(200, Json{{"ok", true}}); }

// Call this only after testing that the result failed: error() on an expected that holds a value
// is undefined behaviour. T is deduced and unused, which lets one function serve results of
// differing value types.
template <typename T>
Response Fail(const std::expected<T, ApiError>& result) {
  return ErrorResponse(result.error());
}

Json CommitJson(const CommitResult& c) {
  return {{"livery_id", c.livery_id},         {"version_id", c.version_id},
          {"version_no", c.version_no},       {"manifest_hash", c.manifest_hash},
          {"total_bytes", c.total_bytes},     {"file_count", c.file_count}};
}

// Reads `account_id`, or the account named by `user_name`.
std::expected<std::int64_t, ApiError> AccountParam(const Store& store, const Json& body) {
  // There are two layers here: the expected fails when the field is present but unusable, and the
  // optional inside it is empty when the field is absent. Hence *id asks whether a number was
  // given and **id is the number. An account_id takes precedence over user_name and is returned
  // without a lookup, so callers must expect the store to refuse an unknown one.
  auto id = GetOptionalInt(body, "account_id");
  if (!id) return std::unexpected(id.error());
  if (*id) return **id;
  auto name = GetOptionalString(body, "user_name");
  if (!name) return std::unexpected(name.error());
  if (!*name) return std::unexpected(ApiError{422, "account_id or user_name: required"});
  auto account = store.FindAccountByName(**name);
  if (!account) return std::unexpected(ApiError{404, "account not found"});
  return account->id;
}

}  // namespace

// The handlers capture this, so the object must stay at its address for as long as the router is
// used, and the referenced stores must outlive it.
AdminApi::AdminApi(Store& store, BlobStore& blobs, UploadStore& uploads, LinkRegistry& links,
                   FaultInjector& faults, RequestLog& log)
    : store_(store), blobs_(blobs), uploads_(uploads), links_(links), faults_(faults), log_(log) {
  using V = http::verb;

  router_.Add(V::get, "/admin/health", [](Call&) { return Ok(); });

  // Links, uploads and faults are kept outside the Store, so its snapshot is extended with them
  // here to give one document.
  router_.Add(V::get, "/admin/state", [this](Call&) {
    Json doc = store_.Snapshot();
    doc["links"] = links_.List();
    doc["uploads"] = uploads_.List();
    doc["faults"] = faults_.List();
    return JsonResponse(200, doc);
  });

  router_.Add(V::post, "/admin/accounts", [this](Call& call) {
    auto body = ReadJson(call);
    if (!body) return body.error();
    auto name = GetString(*body, "name");
    if (!name) return Fail(name);
    auto account = store_.CreateAccount(*name);
    if (!account) return Fail(account);
    return JsonResponse(200, {{"id", account->id}, {"name", account->name}});
  });

  router_.Add(V::post, "/admin/pools", [this](Call& call) {
    auto body = ReadJson(call);
    if (!body) return body.error();
    auto name = GetString(*body, "name");
    if (!name) return Fail(name);
    auto pool = store_.CreatePool(*name);
    if (!pool) return Fail(pool);
    return JsonResponse(200, {{"id", pool->id}, {"name", pool->name}});
  });

  // Adding an account that is already in the pool changes its role. A missing role means "member";
  // a given one is passed on unchecked, and SetMember decides whether it is valid.
  router_.Add(V::post, "/admin/pools/{}/members", [this](Call& call) {
    auto pool_id = IdParam(call, 0);
    if (!pool_id) return pool_id.error();
    auto body = ReadJson(call);
    if (!body) return body.error();
    auto account_id = AccountParam(store_, *body);
    if (!account_id) return Fail(account_id);
    auto role = GetOptionalString(*body, "role");
    if (!role) return Fail(role);
    auto member = store_.SetMember(*pool_id, *account_id, role->value_or("member"));
    if (!member) return Fail(member);
    return JsonResponse(200, {{"member_id", member->id},
                              {"pool_id", member->pool_id},
                              {"account_id", member->account_id},
                              {"role", member->role}});
  });

  // The second path parameter is the account's id, not the member_id that adding the member
  // returned.
  router_.Add(V::delete_, "/admin/pools/{}/members/{}", [this](Call& call) {
    auto pool_id = IdParam(call, 0);
    if (!pool_id) return pool_id.error();
    auto account_id = IdParam(call, 1);
    if (!account_id) return account_id.error();
    auto removed = store_.RemoveMember(*pool_id, *account_id);
    if (!removed) return Fail(removed);
    return Ok();
  });

  router_.Add(V::post, "/admin/devices", [this](Call& call) {
    auto body = ReadJson(call);
    if (!body) return body.error();
    auto account_id = AccountParam(store_, *body);
    if (!account_id) return Fail(account_id);
    auto name = GetOptionalString(*body, "name");
    if (!name) return Fail(name);
    auto token = GetOptionalString(*body, "token");
    if (!token) return Fail(token);
    // A test may choose the token itself; otherwise a random one is made. The store is given only
    // the hash, so the answer below has to carry the plain token for the caller to use.
    std::string secret = token->value_or(RandomToken());
    // Catches an explicit "token": "", which value_or keeps because the field is present.
    if (secret.empty()) return ErrorResponse(422, "token: must not be empty");
    auto device = store_.CreateDevice(*account_id, name->value_or("test device"),
                                      Sha256Hex(secret));
    if (!device) return Fail(device);
    return JsonResponse(200, {{"device_id", device->id},
                              {"account_id", device->account_id},
                              {"token", secret},
                              {"token_hash", device->token_hash}});
  });

  router_.Add(V::delete_, "/admin/devices/{}", [this](Call& call) {
    auto id = IdParam(call, 0);
    if (!id) return id.error();
    auto removed = store_.RemoveDevice(*id);
    if (!removed) return Fail(removed);
    return Ok();
  });

  // Publishes a livery version in the name of an account, either from a folder the service reads
  // or from files carried in the body.
  router_.Add(V::post, "/admin/liveries/publish", [this](Call& call) {
    auto body = ReadJson(call);
    if (!body) return body.error();
    PublishRequest request;
    // Waives the demand for a sharing role, so that an ordinary member can be published for. It
    // does not waive membership: an account outside the pool is still refused with 403.
    request.require_share_role = false;
    auto pool_id = GetInt(*body, "pool_id");
    if (!pool_id) return Fail(pool_id);
    auto account_id = AccountParam(store_, *body);
    if (!account_id) return Fail(account_id);
    auto aircraft = GetString(*body, "aircraft_folder");
    if (!aircraft) return Fail(aircraft);
    auto name = GetString(*body, "livery_name");
    if (!name) return Fail(name);
    request.pool_id = *pool_id;
    request.account_id = *account_id;
    request.aircraft = *aircraft;
    request.name = *name;
    auto exact_name = GetOptionalBool(*body, "exact_name");
    if (!exact_name) return Fail(exact_name);
    request.exact_name = exact_name->value_or(false);
    auto folder = GetOptionalString(*body, "folder");
    if (!folder) return Fail(folder);
    // A default-constructed expected holds a value, not an error. Each branch below must assign it
    // or return, or an empty CommitResult would be reported as a success.
    std::expected<CommitResult, ApiError> result;
    // When both are given, folder is used and files is ignored.
    if (*folder) {
      result = PublishFolder(store_, blobs_, request, **folder);
    } else {
      auto files = body->find("files");
      if (files == body->end() || !files->is_array()) {
        return ErrorResponse(422, "folder or files: required");
      }
      // The whole list is decoded before anything is published, so one bad item refuses the
      // request without leaving part of it stored.
      std::vector<InlineFile> inline_files;
      for (const auto& f : *files) {
        if (!f.is_object()) return ErrorResponse(422, "files: items must be objects");
        auto path = GetString(f, "path");
        if (!path) return Fail(path);
        auto text = GetOptionalString(f, "text");
        if (!text) return Fail(text);
        auto base64 = GetOptionalString(f, "base64");
        if (!base64) return Fail(base64);
        // An item with neither text nor base64 is an empty file, and base64 replaces text when
        // both are given. Base64 is needed for bytes that JSON text cannot hold: "AP8=" gives the
        // two bytes 00 ff.
        InlineFile file{*path, text->value_or("")};
        if (*base64) {
          auto decoded = Base64Decode(**base64);
          if (!decoded) return ErrorResponse(422, "files: base64 of \"" + *path + "\" is invalid");
          file.content = std::move(*decoded);
        }
        inline_files.push_back(std::move(file));
      }
      result = PublishInline(store_, blobs_, request, inline_files);
    }
    if (!result) return Fail(result);
    return JsonResponse(200, CommitJson(*result));
  });

  router_.Add(V::post, "/admin/liveries/{}/status", [this](Call& call) {
    auto id = IdParam(call, 0);
    if (!id) return id.error();
    auto body = ReadJson(call);
    if (!body) return body.error();
    auto status = GetString(*body, "status");
    if (!status) return Fail(status);
    auto changed = store_.SetLiveryStatus(*id, *status);
    if (!changed) return Fail(changed);
    return Ok();
  });

  // The pool and the account are required here. The device, aircraft and livery are optional and
  // reach the store as empty optionals when absent; AddExclusion judges the combination, and
  // refuses one that names none of the three with 422.
  router_.Add(V::post, "/admin/exclusions", [this](Call& call) {
    auto body = ReadJson(call);
    if (!body) return body.error();
    Exclusion e;
    auto pool_id = GetInt(*body, "pool_id");
    if (!pool_id) return Fail(pool_id);
    auto account_id = AccountParam(store_, *body);
    if (!account_id) return Fail(account_id);
    auto device_id = GetOptionalInt(*body, "device_id");
    if (!device_id) return Fail(device_id);
    auto aircraft = GetOptionalString(*body, "aircraft_folder");
    if (!aircraft) return Fail(aircraft);
    auto livery_id = GetOptionalInt(*body, "livery_id");
    if (!livery_id) return Fail(livery_id);
    e.pool_id = *pool_id;
    e.account_id = *account_id;
    e.device_id = *device_id;
    e.aircraft = *aircraft;
    e.livery_id = *livery_id;
    auto added = store_.AddExclusion(e);
    if (!added) return Fail(added);
    return JsonResponse(200, {{"exclusion_id", added->id}});
  });

  router_.Add(V::delete_, "/admin/exclusions/{}", [this](Call& call) {
    auto id = IdParam(call, 0);
    if (!id) return id.error();
    auto removed = store_.RemoveExclusion(*id);
    if (!removed) return Fail(removed);
    return Ok();
  });

  router_.Add(V::get, "/admin/links", [this](Call&) { return JsonResponse(200, links_.List()); });

  router_.Add(V::post, "/admin/links/approve", [this](Call& call) {
    auto body = ReadJson(call);
    if (!body) return body.error();
    auto code = GetString(*body, "code");
    if (!code) return Fail(code);
    auto account_id = AccountParam(store_, *body);
    if (!account_id) return Fail(account_id);
    // Approval needs both the store and the registry, since it yields a device as well as settling
    // the code. Refusing a code, below, involves the registry alone.
    auto device = ApproveLinkCode(store_, links_, *code, *account_id);
    if (!device) return Fail(device);
    return JsonResponse(200, {{"device_id", device->id}, {"account_id", device->account_id}});
  });

  router_.Add(V::post, "/admin/links/refuse", [this](Call& call) {
    auto body = ReadJson(call);
    if (!body) return body.error();
    auto code = GetString(*body, "code");
    if (!code) return Fail(code);
    auto refused = links_.Refuse(*code);
    if (!refused) return Fail(refused);
    return Ok();
  });

  router_.Add(V::get, "/admin/reports", [this](Call&) { return JsonResponse(200, store_.Reports()); });

  // The pools as one member's agent sees them (the sync answer of a device of that account
  // that has reported nothing): in the demo, the second squad member's view of what the user
  // shares.
  router_.Add(V::get, "/admin/view", [this](Call& call) {
    auto query = ParseQuery(call.request.query);
    // Query values are text, so they are rebuilt as a JSON body that AccountParam can read:
    // "account_id=12" becomes {"account_id": 12}. An absent parameter and an empty one are treated
    // alike, and with neither given AccountParam answers 422.
    Json who = Json::object();
    if (!query["user_name"].empty()) who["user_name"] = query["user_name"];
    if (!query["account_id"].empty()) {
      auto id = ParseInt64(query["account_id"]);
      if (!id) return ErrorResponse(422, "account_id: must be an integer");
      who["account_id"] = *id;
    }
    auto account_id = AccountParam(store_, who);
    if (!account_id) return Fail(account_id);
    // SyncBody returns serialised text, which is parsed again because JsonResponse takes a JSON
    // value.
    auto view = ParseJsonObject(store_.SyncBody(Caller{0, *account_id}));
    if (!view) return Fail(view);
    return JsonResponse(200, *view);
  });

  router_.Add(V::get, "/admin/requests", [this](Call& call) {
    auto query = ParseQuery(call.request.query);
    return JsonResponse(200, log_.List(query["path_prefix"]));
  });
  router_.Add(V::delete_, "/admin/requests", [this](Call&) {
    log_.Clear();
    return Ok();
  });

  router_.Add(V::get, "/admin/uploads", [this](Call&) { return JsonResponse(200, uploads_.List()); });

  router_.Add(V::get, "/admin/blobs/{}", [this](Call& call) {
    // The hash is not checked for form here. The test below is for an absent size, so a stored
    // blob of zero bytes is found and reported with size 0.
    auto size = blobs_.SizeOf(call.params[0]);
    if (!size) return ErrorResponse(404, "blob not found");
    return JsonResponse(200, {{"hash", call.params[0]}, {"size", *size}});
  });
  // Removes the content even while a published version refers to it, which lets a test make the
  // service ask for that content again.
  router_.Add(V::delete_, "/admin/blobs/{}", [this](Call& call) {
    if (!blobs_.Remove(call.params[0])) return ErrorResponse(404, "blob not found");
    return Ok();
  });

  router_.Add(V::get, "/admin/faults", [this](Call&) { return JsonResponse(200, faults_.List()); });
  router_.Add(V::post, "/admin/faults", [this](Call& call) {
    auto body = ReadJson(call);
    if (!body) return body.error();
    auto rule = FaultInjector::ParseRule(*body);
    if (!rule) return Fail(rule);
    // The returned id is the one that DELETE "/admin/faults/{}" takes to remove this rule alone;
    // DELETE without an id clears them all.
    return JsonResponse(200, {{"fault_id", faults_.Add(std::move(*rule))}});
  });
  router_.Add(V::delete_, "/admin/faults", [this](Call&) {
    faults_.Clear();
    return Ok();
  });
  router_.Add(V::delete_, "/admin/faults/{}", [this](Call& call) {
    auto id = IdParam(call, 0);
    if (!id) return id.error();
    if (!faults_.Remove(*id)) return ErrorResponse(404, "fault not found");
    return Ok();
  });

  // Both settings handlers capture this lambda by value. It is local to the constructor, so a
  // reference to it would dangle by the time a request arrives.
  auto settings_json = [](const Settings& s) {
    return Json{{"latest_agent", s.latest_agent},
                {"link_expires_in", s.link_expires_in},
                {"chunk_size", s.chunk_size},
                {"link_url", s.link_url}};
  };
  router_.Add(V::get, "/admin/settings",
              [this, settings_json](Call&) { return JsonResponse(200, settings_json(store_.GetSettings())); });
  // A partial update: it starts from the current settings and overwrites only the fields given, so
  // {"chunk_size": 1024} leaves the other three alone. Fields are all read before the first is
  // applied, so one of the wrong type changes nothing. The answer shows the complete settings
  // after the change.
  router_.Add(V::post, "/admin/settings", [this, settings_json](Call& call) {
    auto body = ReadJson(call);
    if (!body) return body.error();
    Settings s = store_.GetSettings();
    auto latest = GetOptionalString(*body, "latest_agent");
    if (!latest) return Fail(latest);
    auto expires = GetOptionalInt(*body, "link_expires_in");
    if (!expires) return Fail(expires);
    auto chunk = GetOptionalInt(*body, "chunk_size");
    if (!chunk) return Fail(chunk);
    auto link_url = GetOptionalString(*body, "link_url");
    if (!link_url) return Fail(link_url);
    if (*latest) s.latest_agent = **latest;
    if (*expires) s.link_expires_in = **expires;
    if (*chunk) s.chunk_size = **chunk;
    if (*link_url) s.link_url = **link_url;
    store_.SetSettings(s);
    return JsonResponse(200, settings_json(s));
  });
}

// Finds the route for the method and path and runs it. When there is none, the router's status
// tells an unknown path (404) from a known path with another method (405).
Response AdminApi::Handle(const Request& req, BodyReader& body) {
  Router::Match match = router_.Find(req.method, req.path);
  if (match.route == nullptr) {
    Response res = ErrorResponse(match.status, match.status == 405 ? "Method Not Allowed"
                                                                   : "Not Found");
    // HTTP requires a 405 answer to list the methods that the path does accept.
    if (match.status == 405) res.SetHeader("Allow", match.allow);
    return res;
  }
  // Only the parameters are moved out of the match; its route pointer is still needed on the next
  // line.
  Call call{req, body, std::move(match.params)};
  return match.route->handler(call);
}

}  // namespace crv::devservice
