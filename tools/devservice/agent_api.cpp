/*
 * Translates agent HTTP requests into calls on the store, the blob store, the upload sessions and
 * the link registry, and turns their results or errors into JSON or file responses. The
 * constructor fills the route table; Handle picks the route, resolves the bearer token where the
 * route needs a device, and gives the handler a Call with path parameters, body reader and caller
 * ids. A device first links through LinkStart and LinkPoll, and its token works once the code is
 * approved. An upload goes from UploadOpen through PutChunk and CompleteBlob for each needed blob
 * to Commit, or ends in Abort, with the session in uploads_ carrying the state between requests.
 */
#include "agent_api.h"

#include <boost/beast/core/string.hpp>
#include <set>

#include "encoding.h"
#include "json_fields.h"
#include "manifest_hash.h"
#include "sha256.h"

namespace crv::devservice {

namespace {

constexpr std::string_view kPrefix = "/api/v1/agent";
// JSON request bodies; the largest is an upload's file list.
constexpr std::uint64_t kJsonBodyLimit = 64ull << 20;

std::string Route(std::string_view tail) { return std::string(kPrefix) + std::string(tail); }

// The error side is a finished Response, so a handler can return body.error() unchanged. Bodies
// over 64 MiB give 413 and truncated ones 400; a parse failure keeps the status chosen by
// ParseJsonObject.
std::expected<Json, Response> ReadJsonBody(Call& call) {
  auto text = call.body.ReadAll(kJsonBodyLimit);
  if (!text) {
    if (text.error() == BodyError::kTooLarge) {
      return std::unexpected(ErrorResponse(413, "request body is too large"));
    }
    return std::unexpected(ErrorResponse(400, "request body was cut off"));
  }
  auto json = ParseJsonObject(*text);
  if (!json) return std::unexpected(ErrorResponse(json.error()));
  return *json;
}

// Strips spaces and tabs only, the optional whitespace HTTP allows around header values. The
// result is a view into the argument's storage, so the underlying string must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The loop variable is unsigned char on purpose: where char is signed, UTF-8 bytes of 0x80 and
// above would be negative and count as below 0x20, refusing names with accented letters.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A folder name as it may appear under a DCS Liveries folder.
std::optional<std::string> CheckFolderName(std::string_view what, std::string_view name) {
  // The result is the error text, and nullopt means the name is fine. `what` names the JSON field,
  // so the agent can tell which of its two folder names was refused.
  if (name.empty()) return std::string(what) + ": must not be empty";
  // Both separators are refused along with "." and "..", so the name stays a single path component
  // on Windows as well as elsewhere.
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
      HasControl(name)) {
    return std::string(what) + ": not a valid folder name";
  }
  return std::nullopt;
}

// Follows the same convention as CheckFolderName: text for a bad path, nullopt for a good one.
// Only forward slashes separate folders here.
std::optional<std::string> CheckRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      HasControl(path)) {
    return "files: bad path \"" + std::string(path) + "\"";
  }
  // A path such as "a/../b" passes the checks above and is caught here by its middle segment. The
  // leading slash is added for SplitPath, since the path itself was just required not to have one.
  for (const auto& segment : SplitPath("/" + std::string(path))) {
    if (segment.empty() || segment == "." || segment == "..") {
      return "files: bad path \"" + std::string(path) + "\"";
    }
  }
  return std::nullopt;
}

// Stops at the first bad entry and answers 422 with a text starting "files:". On success the
// entries keep the order of the request.
std::expected<std::vector<VersionFile>, ApiError> ReadFileList(const Json& body) {
  auto it = body.find("files");
  if (it == body.end() || !it->is_array()) {
    return std::unexpected(ApiError{422, "files: must be an array"});
  }
  std::vector<VersionFile> files;
  std::set<std::string> paths;
  std::map<std::string, std::int64_t> sizes;
  bool has_description = false;
  for (const auto& item : *it) {
    if (!item.is_object()) return std::unexpected(ApiError{422, "files: items must be objects"});
    auto path = GetString(item, "path");
    auto hash = GetString(item, "hash");
    auto size = GetInt(item, "size");
    if (!path) return std::unexpected(ApiError{422, "files: " + path.error().detail});
    if (!hash) return std::unexpected(ApiError{422, "files: " + hash.error().detail});
    if (!size) return std::unexpected(ApiError{422, "files: " + size.error().detail});
    if (auto bad = CheckRelativePath(*path)) return std::unexpected(ApiError{422, *bad});
    if (!IsSha256Hex(*hash)) {
      return std::unexpected(
          ApiError{422, "files: hash of \"" + *path + "\" must be 64 lower-case hex digits"});
    }
    if (*size < 0) return std::unexpected(ApiError{422, "files: size must not be negative"});
    if (!paths.insert(*path).second) {
      return std::unexpected(ApiError{422, "files: \"" + *path + "\" is listed twice"});
    }
    // Several paths may share one hash, because identical files are one blob, but then their sizes
    // must agree. emplace leaves an existing entry alone, so `s` points at the size seen first:
    // 100 and 100 pass, 100 and 120 are refused.
    if (auto [s, inserted] = sizes.emplace(*hash, *size); !inserted && s->second != *size) {
      return std::unexpected(
          ApiError{422, "files: blob " + hash->substr(0, 12) + " is listed with two sizes"});
    }
    // The whole path is compared, ignoring case, so "Description.LUA" counts while
    // "sub/description.lua" does not.
    if (boost::beast::iequals(*path, "description.lua")) has_description = true;
    files.push_back({*path, *hash, *size});
  }
  // An empty "files" array also ends here, as no entry could set the flag.
  if (!has_description) {
    return std::unexpected(ApiError{422, "files: a livery needs a description.lua"});
  }
  return files;
}

// Starts from an explicit array so that no files give "[]" and not null.
Json FileListJson(const std::vector<VersionFile>& files) {
  Json out = Json::array();
  for (const auto& f : files) out.push_back({{"path", f.path}, {"hash", f.hash}, {"size", f.size}});
  return out;
}

Response Ok() { return JsonResponse(200, Json{{"ok", true}}); }

}  // namespace

ByteRange ParseRange(std::string_view header, std::uint64_t size) {
  // An empty blob has no last byte; without the special case size - 1 would wrap to the largest
  // 64-bit value. For a whole blob, Blob works from the size and does not read these bounds.
  ByteRange whole{ByteRange::Kind::kWhole, 0, size == 0 ? 0 : size - 1};
  header = Trim(header);
  // The length check comes first because substr and the comparison need six characters. A missing
  // header arrives as empty text and leaves here too.
  if (header.size() < 6 || !boost::beast::iequals(header.substr(0, 6), "bytes=")) return whole;
  std::string_view ranges = Trim(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return whole;
  std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = Trim(ranges.substr(0, dash));
  std::string_view b = Trim(ranges.substr(dash + 1));
  // Keeps signs and stray characters away from ParseInt64. In "5--3" the split at the first dash
  // leaves "-3" as the end, which fails this test, so the header is ignored.
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (a.empty()) {  // suffix: the last b bytes
    if (!digits(b)) return whole;
    auto n = ParseInt64(b);
    if (!n) return whole;
    // "-0" asks for no bytes, and an empty blob has none to give, so neither can be expressed as
    // an inclusive range.
    if (*n == 0 || size == 0) return {ByteRange::Kind::kUnsatisfiable, 0, 0};
    // Asking for more than the blob holds gives all of it. With 1000 bytes, "-200" becomes 800 to
    // 999, and "-5000" is cut to a count of 1000 and becomes 0 to 999. The cut also keeps size -
    // count from wrapping.
    auto count = std::min<std::uint64_t>(static_cast<std::uint64_t>(*n), size);
    return {ByteRange::Kind::kPartial, size - count, size - 1};
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return whole;
  auto first = ParseInt64(a);
  if (!first) return whole;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = ParseInt64(b);
    // A reversed range is malformed rather than unsatisfiable, so this test must precede the one
    // against the size: for 1000 bytes "1500-1400" gives the whole blob, "1500-" gives
    // kUnsatisfiable.
    if (!l || *l < *first) return whole;
    // An end past the blob is pulled back to its last byte: "900-5000" on 1000 bytes gives 900 to
    // 999.
    last = std::min<std::uint64_t>(static_cast<std::uint64_t>(*l), last);
  }
  // Covers empty blobs as well, since a start of 0 is already at the end when size is 0.
  if (static_cast<std::uint64_t>(*first) >= size) return {ByteRange::Kind::kUnsatisfiable, 0, 0};
  return {ByteRange::Kind::kPartial, static_cast<std::uint64_t>(*first), last};
}

// Walks the comma-separated list, cutting one tag off the front each round. `etag` must be passed
// with its quotes, because the tags in the header are compared with theirs still on.
bool EtagMatches(std::string_view if_none_match, std::string_view etag) {
  while (!if_none_match.empty()) {
    std::size_t comma = if_none_match.find(',');
    std::string_view tag = Trim(if_none_match.substr(0, comma));
    // With no comma left the view becomes empty, which ends the loop after this last tag.
    if_none_match =
        comma == std::string_view::npos ? std::string_view{} : if_none_match.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);  // If-None-Match compares weakly
    if (tag == etag) return true;
  }
  return false;
}

// The four stores are held by reference and must outlive this object.
AgentApi::AgentApi(Store& store, BlobStore& blobs, UploadStore& uploads, LinkRegistry& links)
    : store_(store), blobs_(blobs), uploads_(uploads), links_(links), link_page_(store, links) {
  using V = http::verb;
  // Wraps a member function as a route handler. The closure keeps `this`, so the routes are valid
  // only while this object stays alive at the address where it was constructed.
  auto bind = [this](Response (AgentApi::*fn)(Call&)) {
    return [this, fn](Call& call) { return (this->*fn)(call); };
  };
  // The two linking routes leave out the final `true` that demands a device: an agent still
  // linking holds a token nobody has approved, and would otherwise get 401 from Handle.
  router_.Add(V::post, Route("/link/start"), bind(&AgentApi::LinkStart));
  router_.Add(V::get, Route("/link/poll"), bind(&AgentApi::LinkPoll));
  router_.Add(V::post, Route("/hello"), bind(&AgentApi::Hello), true);
  router_.Add(V::get, Route("/sync"), bind(&AgentApi::Sync), true);
  router_.Add(V::get, Route("/versions/{}/files"), bind(&AgentApi::VersionFiles), true);
  router_.Add(V::post, Route("/state"), bind(&AgentApi::ReportState), true);
  router_.Add(V::post, Route("/downloads"), bind(&AgentApi::ReportDownload), true);
  router_.Add(V::get, Route("/blobs/{}"), bind(&AgentApi::Blob), true);
  router_.Add(V::post, Route("/uploads"), bind(&AgentApi::UploadOpen), true);
  router_.Add(V::get, Route("/uploads/{}"), bind(&AgentApi::UploadStatus), true);
  router_.Add(V::delete_, Route("/uploads/{}"), bind(&AgentApi::Abort), true);
  router_.Add(V::put, Route("/uploads/{}/blobs/{}/chunks/{}"), bind(&AgentApi::PutChunk), true);
  router_.Add(V::post, Route("/uploads/{}/blobs/{}/complete"), bind(&AgentApi::CompleteBlob),
              true);
  router_.Add(V::post, Route("/uploads/{}/commit"), bind(&AgentApi::Commit), true);
  // The link page is opened in a browser by a person, so it sits outside the agent prefix and
  // needs no device token.
  router_.Add(V::get, "/link", [this](Call& call) { return link_page_.Show(call.request); });
  router_.Add(V::post, "/link", [this](Call& call) { return link_page_.Submit(call.body); });
}

// `device_id` is written only after a token was accepted. On routes without a device, and on 401,
// 404 and 405, it keeps the value the caller put in.
Response AgentApi::Handle(const Request& req, BodyReader& body, std::int64_t& device_id) {
  Router::Match match = router_.Find(req.method, req.path);
  if (match.route == nullptr) {
    // The path is known but not with this method; the Allow header tells the client which methods
    // it takes.
    if (match.status == 405) {
      Response res = ErrorResponse(405, "Method Not Allowed");
      res.SetHeader("Allow", match.allow);
      return res;
    }
    return ErrorResponse(404, "Not Found");
  }
  Call call{req, body, std::move(match.params)};
  if (match.route->needs_device) {
    // Kept in a named string because `token` below is a view into it.
    std::string auth = req.Header("Authorization");
    std::string_view token;
    // "Bearer " is seven characters, so only a longer header can hold a token. The scheme name is
    // matched in any letter case, as HTTP asks.
    if (auth.size() > 7 && boost::beast::iequals(std::string_view(auth).substr(0, 7), "Bearer ")) {
      token = Trim(std::string_view(auth).substr(7));
    }
    std::optional<Caller> caller;
    // The store is asked by hash, the same form LinkStart receives, so the plain token is not
    // passed on. An empty token skips the lookup and ends in the 401 below.
    if (!token.empty()) caller = store_.Authenticate(Sha256Hex(token));
    if (!caller) {
      Response res = ErrorResponse(401, "invalid or missing device token");
      res.SetHeader("WWW-Authenticate", "Bearer");
      return res;
    }
    // Handlers take both ids from here and not from the request body, so an agent cannot name
    // another device or account as its own.
    call.device_id = caller->device_id;
    call.account_id = caller->account_id;
    device_id = caller->device_id;
  }
  return match.route->handler(call);
}

// ---- linking -----------------------------------------------------------------------------

Response AgentApi::LinkStart(Call& call) {
  auto body = ReadJsonBody(call);
  if (!body) return body.error();
  auto device_name = GetString(*body, "device_name");
  if (!device_name) return ErrorResponse(device_name.error());
  auto token_hash = GetString(*body, "token_hash");
  if (!token_hash) return ErrorResponse(token_hash.error());
  // Lower case matters: Handle later looks the token up by the hash it computes itself, and the
  // two texts have to agree.
  if (!IsSha256Hex(*token_hash)) {
    return ErrorResponse(422, "token_hash: must be 64 lower-case hex digits");
  }
  std::int64_t lifetime = store_.GetSettings().link_expires_in;
  // The announced lifetime may be set to odd values to test agents; the code itself then
  // lives for the usual ten minutes.
  std::chrono::seconds lives(lifetime > 0 ? lifetime : 600);
  std::string code = links_.Start(*device_name, *token_hash, lives);
  std::string host = call.request.Header("Host");
  std::string link_url = store_.GetSettings().link_url;
  if (link_url.empty()) {
    link_url = "http://" + (host.empty() ? std::string("127.0.0.1") : host) + "/link";
  }
  // Announces the setting as it stands and not the real lifetime: with a setting of -5 the agent
  // reads -5 while the code lives 600 seconds.
  return JsonResponse(200, {{"code", code}, {"link_url", link_url}, {"expires_in", lifetime}});
}

Response AgentApi::LinkPoll(Call& call) {
  auto query = ParseQuery(call.request.query);
  auto it = query.find("code");
  if (it == query.end() || it->second.empty()) return ErrorResponse(422, "code: required");
  auto result = links_.Poll(it->second);
  if (!result) return ErrorResponse(result.error());
  // device_id is 0 while the code is pending; agents should go by the status. user_name is added
  // only once there is one.
  Json out = {{"status", result->status}, {"device_id", result->device_id}};
  if (!result->user_name.empty()) out["user_name"] = result->user_name;
  return JsonResponse(200, out);
}

// ---- hello, sync, reports ----------------------------------------------------------------

Response AgentApi::Hello(Call& call) {
  auto body = ReadJsonBody(call);
  if (!body) return body.error();
  auto version = GetString(*body, "agent_version");
  if (!version) return ErrorResponse(version.error());
  auto variants = GetStringArray(*body, "dcs_variants");
  if (!variants) return ErrorResponse(variants.error());
  auto info = store_.RecordHello(call.device_id, *version, *variants,
                                 call.request.Header("User-Agent"));
  if (!info) return ErrorResponse(info.error());
  return JsonResponse(200, {{"ok", true},
                            {"user_name", info->user_name},
                            {"device_id", info->device_id},
                            {"latest_agent", info->latest_agent}});
}

Response AgentApi::Sync(Call& call) {
  // The answer is built in full even when a 304 follows, because the tag is a hash of it. A match
  // saves the transfer, not the work.
  std::string body = store_.SyncBody(Caller{call.device_id, call.account_id});
  // Strong tag over the exact answer: it changes exactly when something this device sees does.
  std::string etag = "\"" + Sha256Hex(body).substr(0, 32) + "\"";
  std::string if_none_match = call.request.Header("If-None-Match");
  Response res;
  if (!if_none_match.empty() && EtagMatches(if_none_match, etag)) {
    res.status = 304;
  } else {
    res.status = 200;
    res.SetHeader("Content-Type", "application/json");
    res.body = std::move(body);
  }
  // Set on both the 200 and the 304. "no-cache" lets a client keep the answer but makes it ask
  // again before each use.
  res.SetHeader("ETag", etag);
  res.SetHeader("Cache-Control", "no-cache");
  return res;
}

Response AgentApi::VersionFiles(Call& call) {
  auto id = ParseInt64(call.params[0]);
  // An id that is not a number cannot name a version, so it answers 404 like a missing resource
  // rather than as a malformed request.
  if (!id) return ErrorResponse(404, "version not found");
  auto files = store_.VersionFiles(call.account_id, *id);
  if (!files) return ErrorResponse(files.error());
  return JsonResponse(200, {{"files", FileListJson(*files)}});
}

Response AgentApi::ReportState(Call& call) {
  auto body = ReadJsonBody(call);
  if (!body) return body.error();
  auto pool_id = GetInt(*body, "pool_id");
  if (!pool_id) return ErrorResponse(pool_id.error());
  auto items_it = body->find("items");
  if (items_it == body->end() || !items_it->is_array()) {
    return ErrorResponse(422, "items: must be an array");
  }
  // The whole list is checked before the store is called, so one bad item refuses the report
  // without recording the items ahead of it.
  std::vector<StateItem> items;
  for (const auto& item : *items_it) {
    if (!item.is_object()) return ErrorResponse(422, "items: items must be objects");
    auto livery_id = GetInt(item, "livery_id");
    if (!livery_id) return ErrorResponse(422, "items: " + livery_id.error().detail);
    auto installed = GetOptionalInt(item, "installed_version_id");
    if (!installed) return ErrorResponse(422, "items: " + installed.error().detail);
    auto state = GetString(item, "state");
    if (!state) return ErrorResponse(422, "items: " + state.error().detail);
    items.push_back({*livery_id, *installed, *state});
  }
  auto recorded = store_.RecordState(Caller{call.device_id, call.account_id}, *pool_id,
                                     std::move(items));
  if (!recorded) return ErrorResponse(recorded.error());
  return Ok();
}

Response AgentApi::ReportDownload(Call& call) {
  auto body = ReadJsonBody(call);
  if (!body) return body.error();
  auto livery_id = GetInt(*body, "livery_id");
  if (!livery_id) return ErrorResponse(livery_id.error());
  auto version_id = GetInt(*body, "version_id");
  if (!version_id) return ErrorResponse(version_id.error());
  auto bytes = GetInt(*body, "bytes");
  if (!bytes) return ErrorResponse(bytes.error());
  auto recorded = store_.RecordDownload(Caller{call.device_id, call.account_id}, *livery_id,
                                        *version_id, *bytes);
  if (!recorded) return ErrorResponse(recorded.error());
  return Ok();
}

// ---- blobs -------------------------------------------------------------------------------

Response AgentApi::Blob(Call& call) {
  const std::string& hash = call.params[0];
  std::optional<std::int64_t> size;
  // The order matters: format first, then the account's right to read, and only then the blob
  // store. All three failures leave `size` empty and give the same 404, so the answer does not
  // reveal whether a blob exists that the account may not read.
  if (IsSha256Hex(hash) && store_.CanReadBlob(call.account_id, hash)) size = blobs_.SizeOf(hash);
  if (!size) return ErrorResponse(404, "blob not found");
  const auto total = static_cast<std::uint64_t>(*size);
  ByteRange range = ParseRange(call.request.Header("Range"), total);
  if (range.kind == ByteRange::Kind::kUnsatisfiable) {
    Response res = ErrorResponse(416, "range starts at or past the end of the blob (" +
                                          std::to_string(total) + " bytes)");
    res.SetHeader("Content-Range", "bytes */" + std::to_string(total));
    return res;
  }
  Response res;
  res.SetHeader("Content-Type", "application/octet-stream");
  res.SetHeader("Accept-Ranges", "bytes");
  // The blob's name is the hash of its content, which makes it a natural strong tag.
  res.SetHeader("ETag", "\"" + hash + "\"");
  FileSlice slice{blobs_.PathOf(hash), 0, total};
  if (range.kind == ByteRange::Kind::kPartial) {
    res.status = 206;
    slice.offset = range.first;
    // Both ends are inclusive, hence the + 1: 800 to 999 is 200 bytes.
    slice.length = range.last - range.first + 1;
    res.SetHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                       std::to_string(range.last) + "/" + std::to_string(total));
  }
  res.file = std::move(slice);
  return res;
}

// ---- uploads -----------------------------------------------------------------------------

Response AgentApi::UploadOpen(Call& call) {
  auto body = ReadJsonBody(call);
  if (!body) return body.error();
  auto pool_id = GetInt(*body, "pool_id");
  if (!pool_id) return ErrorResponse(pool_id.error());
  auto aircraft = GetString(*body, "aircraft_folder");
  if (!aircraft) return ErrorResponse(aircraft.error());
  auto name = GetString(*body, "livery_name");
  if (!name) return ErrorResponse(name.error());
  if (auto bad = CheckFolderName("aircraft_folder", *aircraft)) return ErrorResponse(422, *bad);
  if (auto bad = CheckFolderName("livery_name", *name)) return ErrorResponse(422, *bad);
  auto files = ReadFileList(*body);
  if (!files) return ErrorResponse(files.error());

  PublishRequest request;
  request.account_id = call.account_id;
  request.pool_id = *pool_id;
  request.aircraft = *aircraft;
  request.name = *name;
  // Asks the store before a session exists, so a publish that would be refused fails before the
  // agent has sent any blob.
  auto target = store_.CheckPublish(request, ManifestHash(*files));
  if (!target) return ErrorResponse(target.error());

  UploadSession session;
  session.account_id = call.account_id;
  session.device_id = call.device_id;
  session.pool_id = *pool_id;
  session.aircraft = *aircraft;
  session.name = *name;
  // A livery_id of 0 means the publish creates a new livery. Its id is reserved now so that the
  // answer can already name it; Commit hands the same id back as reserved_livery_id.
  session.livery_id = target->livery_id != 0 ? target->livery_id : store_.ReserveLiveryId();
  session.files = *files;
  Json needed = Json::array();
  std::set<std::string> seen;
  for (const auto& f : *files) {
    // Each distinct hash is wanted at most once, and not at all if the blob is already stored. For
    // files with hashes A, A and B, where B is stored, only A is listed as needed.
    if (!seen.insert(f.hash).second || blobs_.Has(f.hash)) continue;
    session.wanted.push_back(f.hash);
    needed.push_back({{"hash", f.hash}, {"size", f.size}});
  }
  // The session is moved away here; read the id and livery from `opened` afterwards.
  auto opened = uploads_.Open(std::move(session));
  if (!opened) return ErrorResponse(opened.error());
  return JsonResponse(200, {{"session_id", opened->id},
                            {"livery_id", opened->livery_id},
                            {"needed", std::move(needed)},
                            {"chunk_size", store_.GetSettings().chunk_size}});
}

Response AgentApi::UploadStatus(Call& call) {
  auto status = uploads_.Status(call.params[0], call.account_id);
  if (!status) return ErrorResponse(status.error());
  // An explicit object, so that a session without chunks shows "{}" and not null. Together with
  // "needed" it lets an interrupted agent send only what is absent.
  Json received = Json::object();
  for (const auto& [hash, indexes] : status->received_chunks) received[hash] = indexes;
  return JsonResponse(200, {{"session_id", status->session.id},
                            {"state", status->state},
                            {"needed", status->needed},
                            {"complete", status->complete},
                            {"received_chunks", std::move(received)},
                            {"chunk_size", store_.GetSettings().chunk_size}});
}

Response AgentApi::PutChunk(Call& call) {
  const std::string& session_id = call.params[0];
  const std::string& hash = call.params[1];
  auto index = ParseInt64(call.params[2]);
  if (!index) return ErrorResponse(400, "chunk index must be a decimal number");
  std::string total_text = call.request.Header("X-Chunk-Total");
  if (total_text.empty()) return ErrorResponse(400, "X-Chunk-Total header is required");
  auto total = ParseInt64(total_text);
  if (!total) return ErrorResponse(400, "X-Chunk-Total must be a decimal number");
  std::string content_type = call.request.Header("Content-Type");
  // Parameters after a semicolon are dropped before comparing. Without one, find gives npos and
  // substr keeps the whole value; a missing header compares as empty text and gives 415.
  if (!boost::beast::iequals(Trim(content_type.substr(0, content_type.find(';'))),
                             "application/octet-stream")) {
    return ErrorResponse(415, "chunks must be sent as application/octet-stream");
  }
  // Runs before the body is read, so a refused session, blob or index costs no transfer. It also
  // supplies the temporary file and the byte limit for the read below.
  auto target = uploads_.BeginChunk(session_id, call.account_id, hash, *index, *total);
  if (!target) return ErrorResponse(target.error());
  auto received = call.body.ReadToFile(target->temp_file, target->limit);
  if (!received) {
    // The error code overload keeps a failed removal from throwing, so the agent still gets the
    // answer about its chunk.
    std::error_code ec;
    std::filesystem::remove(target->temp_file, ec);
    if (received.error() == BodyError::kTooLarge) {
      return ErrorResponse(413, "chunk is larger than the blob");
    }
    return ErrorResponse(400, "chunk body was cut off");
  }
  // The session may have changed while the body was arriving, so this second step can fail too and
  // its error has to be passed on.
  auto filed = uploads_.FinishChunk(session_id, hash, *index, *total, target->temp_file);
  if (!filed) return ErrorResponse(filed.error());
  return JsonResponse(200, {{"ok", true}, {"received", *received}});
}

Response AgentApi::CompleteBlob(Call& call) {
  auto body = ReadJsonBody(call);
  if (!body) return body.error();
  auto count = GetInt(*body, "chunk_count");
  if (!count) return ErrorResponse(count.error());
  auto done = uploads_.CompleteBlob(call.params[0], call.account_id, call.params[1], *count);
  if (!done) return ErrorResponse(done.error());
  return Ok();
}

Response AgentApi::Commit(Call& call) {
  const std::string& session_id = call.params[0];
  // From here on EndCommit must be called whatever the store answers, so no return may be put
  // between the two.
  auto session = uploads_.BeginCommit(session_id, call.account_id);
  if (!session) return ErrorResponse(session.error());
  PublishRequest request;
  // Everything comes from the session filled by UploadOpen, and the request body is not read, so
  // what is published is the file list that was validated there.
  request.account_id = session->account_id;
  request.pool_id = session->pool_id;
  request.aircraft = session->aircraft;
  request.name = session->name;
  request.files = session->files;
  request.reserved_livery_id = session->livery_id;
  auto committed = store_.CommitVersion(request);
  // Comes before the error return so that the session learns of a failure as well as of a success.
  uploads_.EndCommit(session_id, committed.has_value());
  if (!committed) return ErrorResponse(committed.error());
  return JsonResponse(200, {{"livery_id", committed->livery_id},
                            {"version_id", committed->version_id},
                            {"version_no", committed->version_no}});
}

Response AgentApi::Abort(Call& call) {
  auto aborted = uploads_.Abort(call.params[0], call.account_id);
  if (!aborted) return ErrorResponse(aborted.error());
  return Ok();
}

}  // namespace crv::devservice
