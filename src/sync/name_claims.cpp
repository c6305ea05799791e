/*
 * Builds a map from folded folder name to one holder, then answers from it without changing it.
 * The constructor feeds claim, and Of compares the asked livery with the holder by pool id first,
 * then by livery id or ownership.
 */
#include "sync/name_claims.h"

#include "dcs/names.h"
#include "sync/exclusions.h"

namespace crv::sync {
namespace {

std::string NameOf(const api::SyncLivery& livery) {
  return dcs::NameKey(livery.Aircraft + "/" + livery.Name);
}

// A livery that fails any of these tests must not claim, or it would block a name it never fills.
bool WouldInstall(const Exclusions& excluded, const api::SyncLivery& livery) {
  return livery.Status == api::kLiveryActive && livery.VersionID != 0 &&
         !excluded.Excludes(livery) && dcs::ValidName(livery.Aircraft) &&
         dcs::ValidName(livery.Name);
}

}  // namespace

NameClaims::NameClaims(const std::vector<api::SyncPool>& pools) {
  // Two full passes, because emplace keeps the first entry: an own livery in the last pool still
  // claims before another member's in the first.
  for (const bool own : {true, false}) {
    for (const api::SyncPool& pool : pools) {
      const Exclusions excluded = exclusionsOf(pool);
      for (const api::SyncLivery& livery : pool.Liveries) {
        if (livery.OwnedByMe == own && WouldInstall(excluded, livery)) claim(pool.PoolID, livery);
      }
    }
  }
}

void NameClaims::claim(std::int64_t pool_id, const api::SyncLivery& livery) {
  const Holder mine{pool_id, livery.ID, livery.OwnedByMe};
  auto [it, added] = holders_.emplace(NameOf(livery), mine);
  // The user's own liveries claimed first, so an own holder stays; among one pool's liveries
  // of one ownership the lowest id holds.
  Holder& held = it->second;
  // With ids 7 and 3 in one pool under one name, 7 enters first and 3 then replaces it.
  if (!added && held.pool_id == pool_id && held.own == mine.own && livery.ID < held.livery_id) {
    held = mine;
  }
}

NameClaims::Verdict NameClaims::Of(std::int64_t pool_id, const api::SyncLivery& livery) const {
  const auto it = holders_.find(NameOf(livery));
  // Nobody claimed the name, so nothing stands in this livery's way.
  if (it == holders_.end()) return Verdict::kHolds;
  const Holder& held = it->second;
  if (held.pool_id == pool_id) {
    return held.livery_id == livery.ID ? Verdict::kHolds : Verdict::kCaseTwin;
  }
  return held.own && livery.OwnedByMe ? Verdict::kOwnElsewhere : Verdict::kElsewhere;
}

const char* NameClaims::Reason(Verdict verdict) {
  return verdict == Verdict::kCaseTwin
             ? "another livery of this pool has the same name apart from letter case"
             : "same aircraft/livery name is shared in another pool";
}

}  // namespace crv::sync
