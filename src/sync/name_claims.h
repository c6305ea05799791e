#pragma once

// Which pool livery holds each livery folder name in one cycle. Two liveries whose
// aircraft/name differ only in letter case are one folder on Windows, so names are compared
// folded (dcs::NameKey) in every build: a pool is shared with Windows users, and the state's
// keys fold letter case too. Without one holder per name, two such liveries would replace each
// other's files in that folder at every cycle.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/records.h"

namespace crv::sync {

class NameClaims {
 public:
  // What a livery may do with its folder name.
  enum class Verdict {
    kHolds,         // it is the name's holder (or claims nothing): reconcile it
    kCaseTwin,      // a livery of its own pool with a lower id holds the name
    kElsewhere,     // a livery of another pool holds the name
    kOwnElsewhere,  // the user's own, shared into an earlier pool too: that pool's copy governs
  };

  NameClaims() = default;
  // The claims of the liveries a cycle would install: active ones with a version that their
  // pool does not exclude and whose names are valid. The user's own liveries claim first, so a
  // name the user shares is never lost to another member's livery; then the rest. Between
  // pools, the earlier pool in `pools` holds a name; within one, the lowest livery id.
  explicit NameClaims(const std::vector<api::SyncPool>& pools);

  Verdict Of(std::int64_t pool_id, const api::SyncLivery& livery) const;

  // The reason a livery's conflict gives for `verdict` (kCaseTwin or kElsewhere).
  static const char* Reason(Verdict verdict);

 private:
  struct Holder {
    std::int64_t pool_id = 0;
    std::int64_t livery_id = 0;
    bool own = false;
  };
  void claim(std::int64_t pool_id, const api::SyncLivery& livery);

  std::map<std::string, Holder> holders_;  // by dcs::NameKey of "aircraft/name"
};

}  // namespace crv::sync
