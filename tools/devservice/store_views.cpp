// The store's views for the admin interface: every record, and what devices reported.
#include "store.h"

namespace crv::devservice {

Json Store::Snapshot() const {
  Records records;
  {
    std::lock_guard lock(mu_);
    records = CopyLocked(/*with_reports=*/false);
  }
  Json doc = RecordsJson(records);
  // The views add what the file leaves derived (versions in the same order as the records).
  auto version = records.versions.begin();
  for (auto& v : doc["versions"]) {
    v["manifest_hash"] = version->second.manifest_hash;
    v["total_bytes"] = version->second.total_bytes;
    v["file_count"] = version->second.files.size();
    ++version;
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
