#pragma once

// Recording a livery folder as the agent's own in the state.

#include <string>

#include "api/records.h"
#include "dcs/roots.h"
#include "manifest/file.h"
#include "state/state.h"

namespace crv::sync {

// The record of a folder in `root` that holds the version of `livery`, with its files.
state::Managed managedRecord(const api::SyncPool& pool, const api::SyncLivery& livery,
                             const dcs::Root& root, manifest::Cache files);

// Stores `m` under `key`, replacing any earlier record, and drops every conflict of its pool
// livery: the folder holds the pool's version now. REQUIRES: the state lock.
void storeManagedLocked(state::State& st, const std::string& key, state::Managed m);

// Drops every conflict record of a pool livery. REQUIRES: the state lock.
void dropConflictsLocked(state::State& st, std::int64_t pool_id, std::int64_t livery_id);

}  // namespace crv::sync
