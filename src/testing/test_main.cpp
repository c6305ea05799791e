// The entry of the unit test executable.
//
// On Windows it ends the process the way the agent does (platform::EndProcess) instead of
// returning from main: tests leave detached threads behind (a connection's server thread, an
// HTTP worker that a cancelled call abandoned), and a normal exit on Windows stops those threads
// and then runs every library's shutdown, which can wait forever on a lock one of them held.
// Under Wine such an exit either hung or was killed from outside with a signal, so the suite's
// status was lost. Elsewhere main returns normally, so that the leak checker still runs at exit.

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/host.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
#ifdef _WIN32
  std::fflush(nullptr);
  crv::platform::EndProcess(status);
#else
  return status;
#endif
}
