#include "platform/priority.h"

namespace crv::platform {
namespace {

// How many scopes that are on the calling thread is inside.
thread_local int background_depth = 0;

}  // namespace

BackgroundScope::BackgroundScope(bool on) : on_(on) {
  if (on_ && background_depth++ == 0) Enter();
}

BackgroundScope::~BackgroundScope() {
  if (on_ && --background_depth == 0) Leave();
}

bool InBackground() { return background_depth > 0; }

}  // namespace crv::platform
