// Bringing one pool livery into the DCS folders.

#include "sync/engine.h"

namespace crv::sync {

// Decides what one active pool livery needs and reports its state word. Installing versions is
// not built yet, so every live livery is reported as waiting to be installed.
Engine::Reconciled Engine::reconcileLivery(std::stop_token, const std::set<std::string>&,
                                           const std::set<std::int64_t>&,
                                           std::map<std::string, std::int64_t>&,
                                           const api::SyncPool&, const api::SyncLivery&) {
  return {kPending, 0};
}

// Forgets a pool livery that was withdrawn or lost its version. Nothing is installed yet, so
// there is nothing to forget.
void Engine::forget(std::int64_t, const api::SyncLivery&) {}

}  // namespace crv::sync
