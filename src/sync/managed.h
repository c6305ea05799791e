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

}  // namespace crv::sync
