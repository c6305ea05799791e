// The status and control endpoints: what the agent is doing, the user's own livery folders,
// the DCS folders with their switches, and sharing.

#include "base/path.h"
#include "base/unicode.h"
#include "dcs/roots.h"
#include "sync/state_lock.h"
#include "ui/guards.h"
#include "ui/server.h"

namespace crv::ui {

void Server::status(const HttpRequest&, HttpResponse& res) {
  base::Json j = base::Json::object();
  j["device_name"] = E.Cfg.DeviceName;
  j["poll_minutes"] = E.Cfg.PollMinutes;
  j["server"] = E.Cfg.ServerURL;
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

  base::Json shares = base::Json::array();
  base::Json conflicts = base::Json::array();
  {
    sync::StateLock lock(E.St);
    for (const state::Share& s : E.St.Shares) {
      base::Json o = base::Json::object();
      o["aircraft"] = s.Aircraft;
      o["error"] = s.LastError;
      o["name"] = s.Name;
      o["path"] = s.Path;
      o["pool_id"] = s.PoolID;
      o["published"] = !s.LastHash.empty();
      o["uploading"] = !s.SessionID.empty();
      shares.push_back(std::move(o));
    }
    for (const state::Conflict& c : E.St.Conflicts) conflicts.push_back(state::ConflictJson(c));
  }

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
  const auto [extra, disabled] = E.Cfg.Dirs();
  auto all = dcs::DiscoverAllRoots(extra, disabled, E.FS);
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
  const auto [extra, disabled] = E.Cfg.Dirs();
  auto all = dcs::DiscoverAllRoots(extra, disabled, E.FS);
  if (!all) return httpError(res, 500, all.error().text());
  const std::string key = dcs::DirKey(path);
  const dcs::RootInfo* match = nullptr;
  for (const dcs::RootInfo& r : *all) {
    if (dcs::DirKey(r.Path) == key) {
      match = &r;
      break;
    }
  }
  if (match == nullptr) return httpError(res, 400, "that is not a DCS folder on this PC");
  if (auto r = E.Cfg.SetDirEnabled(match->Path, enabled); !r) {
    return httpError(res, 500, "could not save the setting: " + r.error().text());
  }
  if (enabled) {
    E.Log.Printf("DCS folder {} switched on", match->Path);
  } else {
    E.Log.Printf("DCS folder {} switched off (left as it is)", match->Path);
  }
  E.RootsChanged();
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
      if (base::path::Clean(l.Path) == wanted && base::EqualFoldUnicode(l.Aircraft, aircraft) &&
          base::EqualFoldUnicode(l.Name, name) && !l.Marker) {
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

}  // namespace crv::ui
