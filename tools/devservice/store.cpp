// The store's records and the parts shared by its files; the store's work is in
// store_persistence.cpp, store_admin.cpp, store_agent.cpp, store_publish.cpp and store_views.cpp.
#include "store.h"

#include <chrono>
#include <utility>

#include "encoding.h"
#include "store_shared.h"

namespace crv::devservice {

namespace store_internal {

std::string Now() { return FormatTime(std::chrono::system_clock::now()); }

Json OptionalJson(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json OptionalJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::vector<VersionFile> FilesFromJson(const Json& j) {
  std::vector<VersionFile> out;
  if (!j.is_array()) return out;
  for (const auto& f : j) {
    out.push_back({f.value("path", ""), f.value("hash", ""), f.value("size", std::int64_t{0})});
  }
  return out;
}

}  // namespace store_internal

namespace {

using store_internal::OptionalJson;

Json ItemsJson(const std::vector<StateItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    out.push_back({{"livery_id", item.livery_id},
                   {"installed_version_id", OptionalJson(item.installed_version_id)},
                   {"state", item.state}});
  }
  return out;
}

}  // namespace

Store::Store(std::filesystem::path file) : file_(std::move(file)) {}

bool Store::Empty() const {
  std::lock_guard lock(mu_);
  return accounts_.empty() && pools_.empty();
}

// One report, as saved and as the admin interface lists it.

Json Store::ReportJson(const StateReport& r) {
  return {{"device_id", r.device_id}, {"pool_id", r.pool_id}, {"items", ItemsJson(r.items)}, {"at", r.at}};
}

Json Store::DownloadJson(const DownloadReport& d) {
  return {{"device_id", d.device_id},
          {"livery_id", d.livery_id},
          {"version_id", d.version_id},
          {"bytes", d.bytes},
          {"at", d.at}};
}

}  // namespace crv::devservice
