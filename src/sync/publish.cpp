// Publishing the user's shared liveries.

#include "sync/engine.h"

namespace crv::sync {

// Publishes every share whose folder changed since its last publication. Shares cannot be
// added yet, so there is nothing to publish.
Result<> Engine::processShares(std::stop_token, api::SyncResponse&) { return {}; }

}  // namespace crv::sync
