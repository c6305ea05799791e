/*
 * Turns a pool's exclusion records into two lookup sets and tests a livery against both; aircraft
 * names go through dcs::NameKey on either side, so they compare alike.
 */
#include "sync/exclusions.h"

#include "dcs/names.h"

namespace crv::sync {

bool Exclusions::Excludes(const api::SyncLivery& livery) const {
  return aircraft.contains(dcs::NameKey(livery.Aircraft)) || liveries.contains(livery.ID);
}

Exclusions exclusionsOf(const api::SyncPool& pool) {
  Exclusions out;
  for (const api::SyncExclusion& x : pool.Exclusions) {
    if (x.Aircraft) out.aircraft.insert(dcs::NameKey(*x.Aircraft));
    if (x.LiveryID) out.liveries.insert(*x.LiveryID);
  }
  return out;
}

}  // namespace crv::sync
