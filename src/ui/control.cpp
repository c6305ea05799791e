// The status and control endpoints: what the agent is doing, the user's own livery folders,
// the DCS folders with their switches, and sharing.

#include "base/path.h"
#include "dcs/names.h"
#include "dcs/roots.h"
#include "ui/guards.h"
#include "ui/server.h"

namespace crv::ui {

void Server::status(const HttpRequest&, HttpResponse& res) {
  const sync::PageSettings settings = E.Settings();
  base::Json j = base::Json::object();
  j["device_name"] = settings.DeviceName;
  j["poll_minutes"] = settings.PollMinutes;
  j["server"] = settings.ServerURL;
  j["status"] = E.Status().ToJson();
  j["version"] = Version;
  writeJSON(res, j);
}

// All three sources are read before the first byte is written, so a failed livery scan can still
// be answered as a plain 500; once the writer has started there is no failure path left.
void Server::local(const HttpRequest&, HttpResponse& res) {
  auto liveries = E.LocalLiveries();
  if (!liveries) return httpError(res, 500, liveries.error().text());
  const sync::LocalRecords records = E.SharesAndConflicts();
  const auto answer = E.LastSync();

  // Written as it goes: with a thousand liveries a tree first cost more than the text.
  base::JsonWriter out = jsonWriter();
  // Each Begin needs its matching End before writeJSON takes the text, and each Key needs one
  // value, which is why "pools" gets an explicit null below.
  out.BeginObject().Key("conflicts").BeginArray();
  for (const state::Conflict& c : records.Conflicts) out.Value(state::ConflictJson(c));
  out.EndArray().Key("liveries").BeginArray();
  // The first star opens the result, the second follows what it holds to the list itself.
  for (const dcs::Livery& l : **liveries) {
    out.BeginObject();
    out.Key("variant").String(l.Root.Variant).Key("aircraft").String(l.Aircraft);
    out.Key("name").String(l.Name).Key("path").String(l.Path);
    out.Key("managed").Bool(l.Marker.has_value());
    // Zero stands for a folder without a marker, so it is read together with "managed".
    out.Key("managed_pool").Int(l.Marker ? l.Marker->PoolID : 0);
    out.EndObject();
  }
  out.EndArray().Key("pools");
  // A missing sync answer and an answer without pools both give null, not an empty list.
  if (answer && !answer->Pools.empty()) {
    out.BeginArray();
    for (const api::SyncPool& p : answer->Pools) {
      out.BeginObject().Key("liveries").Int(static_cast<std::int64_t>(p.Liveries.size()));
      out.Key("name").String(p.PoolName).Key("pool_id").Int(p.PoolID).Key("role").String(p.Role);
      out.EndObject();
    }
    out.EndArray();
  } else {
    out.Null();
  }
  out.Key("shares").BeginArray();
  for (const sync::ShareView& s : records.Shares) out.Value(s.ToJson());
  out.EndArray().EndObject();
  writeJSON(res, std::move(out));
}

void Server::roots(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "GET") {
    res.Set("Allow", "GET");
    return httpError(res, 405, "GET only");
  }
  auto all = E.AllRoots();
  if (!all) return httpError(res, 500, all.error().text());
  base::Json list = base::Json::array();
  for (const dcs::RootInfo& r : *all) {
    base::Json o = base::Json::object();
    o["variant"] = r.Variant;
    o["path"] = r.Path;
    o["enabled"] = r.Enabled;
    list.push_back(std::move(o));
  }
  writeJSON(res, list);
}

void Server::rootToggle(const HttpRequest& req, HttpResponse& res) {
  auto body = decodeBody(req);
  std::string path;
  bool enabled = false;
  const bool readable = body && body->is_object();
  const base::Json empty = base::Json::object();
  const base::JsonObjectReader in(readable ? *body : empty, "body");
  // Find tells a missing "enabled" from a false one: the variable starts as false, so a body with
  // only a path must not pass as a request to switch the folder off.
  if (!readable || !in.String("path", path) || !in.Bool("enabled", enabled) ||
      in.Find("enabled") == nullptr || path.empty()) {
    return httpError(res, 400, "bad request: need path and enabled");
  }
  if (auto r = E.SwitchRoot(path, enabled); !r) {
    // A path that is not a DCS folder is the request's mistake (400); other failures are the
    // agent's own (500).
    return httpError(res, r.error().Is(sync::kNotADcsFolder) ? 400 : 500, r.error().text());
  }
  ok(res);
}

void Server::share(const HttpRequest& req, HttpResponse& res) {
  auto body = decodeBody(req);
  std::string action, aircraft, name, path;
  std::int64_t pool_id = 0;
  const bool readable = body && body->is_object();
  const base::Json empty = base::Json::object();
  const base::JsonObjectReader in(readable ? *body : empty, "body");
  // A path may be empty here because removing a share needs only the pool, aircraft and name.
  if (!readable || !in.String("action", action) || !in.Int("pool_id", pool_id) ||
      !in.String("aircraft", aircraft) || !in.String("name", name) || !in.String("path", path) ||
      pool_id == 0 || aircraft.empty() || name.empty()) {
    return httpError(res, 400, "bad request");
  }

  Result<> done;
  if (action == "remove") {
    done = E.RemoveShare(pool_id, aircraft, name);
  } else {
    auto liveries = E.LocalLiveries();
    if (!liveries) return httpError(res, 500, liveries.error().text());
    // Both sides of the path comparison are cleaned, so two spellings of one folder still match.
    const std::string wanted = base::path::Clean(path);
    const dcs::Livery* match = nullptr;
    for (const dcs::Livery& l : **liveries) {
      // Path, aircraft and name must all fit one scanned folder, and that folder must carry no
      // pool marker. The request therefore cannot share a folder the scan did not find, or one a
      // pool manages.
      if (base::path::Clean(l.Path) == wanted && dcs::SameName(l.Aircraft, aircraft) &&
          dcs::SameName(l.Name, name) && !l.Marker) {
        match = &l;
        break;
      }
    }
    if (match == nullptr) {
      return httpError(res, 400, "not a local livery folder (or it is managed by a pool)");
    }
    done = E.AddShare(pool_id, aircraft, name, path);
    E.Trigger();
  }
  if (!done) return httpError(res, 500, done.error().text());
  ok(res);
}

void Server::stateNoticeDismiss(const HttpRequest&, HttpResponse& res) {
  E.DismissStateNotice();
  ok(res);
}

}  // namespace crv::ui
