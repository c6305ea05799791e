// Which livery holds a folder name when names meet within a cycle.

#include "sync/name_claims.h"

#include <gtest/gtest.h>

namespace crv::sync {
namespace {

using Verdict = NameClaims::Verdict;

// Builds a livery that claims its name: active, with a valid aircraft and, for any id but 0, a
// version other than 0. Cases that need one that claims nothing change it afterwards.
api::SyncLivery L(std::int64_t id, std::string name, bool mine = false) {
  api::SyncLivery l;
  l.ID = id;
  l.Aircraft = "F-16C_50";
  l.Name = std::move(name);
  l.Status = api::kLiveryActive;
  l.OwnedByMe = mine;
  l.VersionID = id * 10;
  return l;
}

api::SyncPool P(std::int64_t id, std::vector<api::SyncLivery> liveries) {
  api::SyncPool p;
  p.PoolID = id;
  p.Liveries = std::move(liveries);
  return p;
}

TEST(NameClaimsTest, OneHolderPerFolderName) {
  // Given the lower id on purpose: if a withdrawn livery could claim, 1 would hold the name and
  // livery 5 would come out as kCaseTwin.
  api::SyncLivery withdrawn = L(1, "Gone");
  withdrawn.Status = "withdrawn";
  api::SyncLivery excluded = L(2, "Skip");
  // The same trap for exclusions: livery 2 would win over 9 by its id if the exclusion below did
  // not keep it from claiming.
  api::SyncPool excluding = P(1, {excluded, L(9, "SKIP")});
  excluding.Exclusions.push_back(api::SyncExclusion{std::nullopt, 2});

  const struct {
    const char* what;
    std::vector<api::SyncPool> pools;
    std::int64_t pool;  // the livery asked about: its pool and its place in that pool
    // A position in the pool's list, not a livery id: in the pool with ids 7 and 3, index 0 asks
    // about 7.
    std::size_t index;
    Verdict verdict;
  } cases[] = {
      {"a name of its own", {P(1, {L(1, "Blue"), L(2, "Red")})}, 1, 1, Verdict::kHolds},
      {"ASCII twins: the lower id holds, whatever the order",
       {P(1, {L(7, "BLUE"), L(3, "Blue")})}, 1, 0, Verdict::kCaseTwin},
      {"ASCII twins: the holder", {P(1, {L(7, "BLUE"), L(3, "Blue")})}, 1, 1, Verdict::kHolds},
      {"accented twins", {P(1, {L(1, "Äpfel"), L(2, "äpfel")})}, 1, 1, Verdict::kCaseTwin},
      {"twins around an emoji", {P(1, {L(1, "🐺 Wolf"), L(2, "🐺 WOLF")})}, 1, 1,
       Verdict::kCaseTwin},
      {"the same emoji name is not a twin of another",
       {P(1, {L(1, "🐺 Wolf"), L(2, "🦊 Wolf")})}, 1, 1, Verdict::kHolds},
      {"an excluded twin claims nothing", {excluding}, 1, 1, Verdict::kHolds},
      {"a withdrawn livery claims nothing", {P(1, {withdrawn, L(5, "GONE")})}, 1, 1,
       Verdict::kHolds},
      {"the earlier pool holds a name", {P(1, {L(5, "Blue")}), P(2, {L(1, "blue")})}, 2, 0,
       Verdict::kElsewhere},
      {"the user's own holds against an earlier pool",
       {P(1, {L(1, "Blue")}), P(2, {L(5, "Blue", true)})}, 2, 0, Verdict::kHolds},
      {"so the other member's is the one in conflict",
       {P(1, {L(1, "Blue")}), P(2, {L(5, "Blue", true)})}, 1, 0, Verdict::kElsewhere},
      {"the user's own shared into two pools: the first governs",
       {P(1, {L(1, "Blue", true)}), P(2, {L(5, "Blue", true)})}, 1, 0, Verdict::kHolds},
      {"the user's own shared into two pools: the second defers",
       {P(1, {L(1, "Blue", true)}), P(2, {L(5, "BLUE", true)})}, 2, 0, Verdict::kOwnElsewhere},
      {"the user's own twin holds in its pool", {P(1, {L(1, "Blue"), L(5, "BLUE", true)})}, 1, 0,
       Verdict::kCaseTwin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const NameClaims claims(c.pools);
    const api::SyncPool* pool = nullptr;
    for (const api::SyncPool& p : c.pools) {
      if (p.PoolID == c.pool) pool = &p;
    }
    // Stops here when a case names a pool id it does not contain, before the pointer is used.
    ASSERT_NE(pool, nullptr);
    // The lower id wins only within one ownership. In the last case the user's own livery 5 claims
    // in the first pass, so livery 1 cannot displace it in the second and gets kCaseTwin.
    EXPECT_EQ(claims.Of(c.pool, pool->Liveries.at(c.index)), c.verdict);
  }
  // Without any claims the lookup finds no holder, which counts as holding the name.
  EXPECT_EQ(NameClaims().Of(1, L(1, "Blue")), Verdict::kHolds);
  EXPECT_STREQ(NameClaims::Reason(Verdict::kCaseTwin),
               "another livery of this pool has the same name apart from letter case");
  EXPECT_STREQ(NameClaims::Reason(Verdict::kElsewhere),
               "same aircraft/livery name is shared in another pool");
}

}  // namespace
}  // namespace crv::sync
