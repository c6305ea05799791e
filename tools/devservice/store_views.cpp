// The store's views for the admin interface: every record, and what devices reported.
#include "store.h"

#include "store_shared.h"

namespace crv::devservice {

using store_internal::FilesFromJson;

Json Store::Snapshot() const {
  Json doc;
  {
    std::lock_guard lock(mu_);
    doc = ToJsonLocked();
  }
  // The views add what the file leaves derived.
  for (auto& v : doc["versions"]) {
    std::int64_t total = 0;
    std::vector<VersionFile> files = FilesFromJson(v["files"]);
    for (const auto& f : files) total += f.size;
    v["manifest_hash"] = ManifestHash(files);
    v["total_bytes"] = total;
    v["file_count"] = files.size();
  }
  doc.erase("state_history");
  doc.erase("downloads");
  doc.erase("latest_states");
  return doc;
}

Json Store::Reports() const {
  std::lock_guard lock(mu_);
  Json out;
  Json& latest = out["states"] = Json::array();
  for (const auto& [key, r] : latest_states_) {
    latest.push_back(ReportJson(r));
  }
  Json& history = out["state_history"] = Json::array();
  for (const auto& r : state_history_) {
    history.push_back(ReportJson(r));
  }
  Json& downloads = out["downloads"] = Json::array();
  for (const auto& d : downloads_) {
    downloads.push_back(DownloadJson(d));
  }
  Json& hellos = out["devices"] = Json::array();
  for (const auto& [id, d] : devices_) {
    hellos.push_back({{"device_id", id},
                      {"account_id", d.account_id},
                      {"name", d.name},
                      {"agent_version", d.agent_version},
                      {"dcs_variants", d.dcs_variants},
                      {"user_agent", d.user_agent},
                      {"last_seen", d.last_seen}});
  }
  return out;
}

}  // namespace crv::devservice
