#include "sync/managed.h"

namespace crv::sync {

state::Managed managedRecord(const api::SyncPool& pool, const api::SyncLivery& livery,
                             const dcs::Root& root, manifest::Cache files) {
  state::Managed m;
  m.PoolID = pool.PoolID;
  m.LiveryID = livery.ID;
  m.VersionID = livery.VersionID;
  m.ManifestHash = livery.ManifestHash;
  m.Aircraft = livery.Aircraft;
  m.Name = livery.Name;
  m.RootPath = root.Path;
  m.Files = std::move(files);
  return m;
}

void storeManagedLocked(state::State& st, const std::string& key, state::Managed m) {
  const std::int64_t pool_id = m.PoolID, livery_id = m.LiveryID;
  st.Managed[key] = std::move(m);
  dropConflictsLocked(st, pool_id, livery_id);
}

void dropConflictsLocked(state::State& st, std::int64_t pool_id, std::int64_t livery_id) {
  std::erase_if(st.Conflicts, [&](const state::Conflict& c) {
    return c.PoolID == pool_id && c.LiveryID == livery_id;
  });
}

}  // namespace crv::sync
