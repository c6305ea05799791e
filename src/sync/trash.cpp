// The dated trash of replaced files.

#include "sync/engine.h"

namespace crv::sync {

// Removes trash older than 14 days when the engine starts. Nothing is moved to the trash yet.
void Engine::pruneTrash() {}

}  // namespace crv::sync
