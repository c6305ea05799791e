// The user's standing requests to publish a local livery folder to a pool.

#include "sync/engine.h"
#include "sync/state_lock.h"

namespace crv::sync {

// A share with the same key only gets the new path and keeps its other fields, such as LastHash.
Result<> Engine::AddShare(std::int64_t pool_id, const std::string& aircraft,
                          const std::string& name, const std::string& path) {
  StateLock lock(St);
  if (state::Share* existing = St.FindShare(pool_id, aircraft, name)) {
    existing->Path = path;
  } else {
    state::Share s;
    s.PoolID = pool_id;
    s.Aircraft = aircraft;
    s.Name = name;
    s.Path = path;
    St.Shares.push_back(std::move(s));
  }
  // Saved before the lock is released, so no other holder can change the state in between.
  return St.Save();
}

// The result reports only whether saving worked.
Result<> Engine::RemoveShare(std::int64_t pool_id, const std::string& aircraft,
                             const std::string& name) {
  StateLock lock(St);
  St.RemoveShare(pool_id, aircraft, name);
  return St.Save();
}

}  // namespace crv::sync
