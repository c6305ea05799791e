/*
 * Fills one state record from the pool, livery and root and moves the file cache into it; storing
 * the record is left to the caller.
 */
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

}  // namespace crv::sync
