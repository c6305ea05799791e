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

void Server::local(const HttpRequest&, HttpResponse& res) {
  auto liveries = E.LocalLiveries();
  if (!liveries) return httpError(res, 500, liveries.error().text());

  base::Json lv = base::Json::array();
  for (const dcs::Livery& l : *liveries) {
    base::Json o = base::Json::object();
    o["variant"] = l.Root.Variant;
    o["aircraft"] = l.Aircraft;
    o["name"] = l.Name;
    o["path"] = l.Path;
    o["managed"] = l.Marker.has_value();
    o["managed_pool"] = l.Marker ? l.Marker->PoolID : 0;
    lv.push_back(std::move(o));
  }

  const sync::LocalRecords records = E.SharesAndConflicts();
  base::Json shares = base::Json::array();
  for (const sync::ShareView& s : records.Shares) shares.push_back(s.ToJson());
  base::Json conflicts = base::Json::array();
  for (const state::Conflict& c : records.Conflicts) conflicts.push_back(state::ConflictJson(c));

  base::Json pools(nullptr);
  if (auto answer = E.LastSync(); answer && !answer->Pools.empty()) {
    pools = base::Json::array();
    for (const api::SyncPool& p : answer->Pools) {
      base::Json o = base::Json::object();
      o["liveries"] = static_cast<std::int64_t>(p.Liveries.size());
      o["name"] = p.PoolName;
      o["pool_id"] = p.PoolID;
      o["role"] = p.Role;
      pools.push_back(std::move(o));
    }
  }

  base::Json j = base::Json::object();
  j["conflicts"] = std::move(conflicts);
  j["liveries"] = std::move(lv);
  j["pools"] = std::move(pools);
  j["shares"] = std::move(shares);
  writeJSON(res, j);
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
  if (!readable || !in.String("path", path) || !in.Bool("enabled", enabled) ||
      in.Find("enabled") == nullptr || path.empty()) {
    return httpError(res, 400, "bad request: need path and enabled");
  }
  if (auto r = E.SwitchRoot(path, enabled); !r) {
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
    const std::string wanted = base::path::Clean(path);
    const dcs::Livery* match = nullptr;
    for (const dcs::Livery& l : *liveries) {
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
