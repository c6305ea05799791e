// Publishing the user's shared liveries: the engine hands the cycle's copy of the sync answer
// to the publishing step (publisher.h), which reports to the engine's status.

#include "sync/engine.h"
#include "sync/publisher.h"

namespace crv::sync {

Result<> Engine::processShares(std::stop_token run, api::SyncResponse& answer) {
  // The step keeps nothing between cycles, so it is made for each one.
  Publisher publisher(API, St, FS, Log, *this);
  published += publisher.Run(run, answer);
  return {};
}

}  // namespace crv::sync
