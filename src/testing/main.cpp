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
#include <optional>

#include "platform/host.h"
#include "testing/devservice.h"

namespace {

// The one development service of the run (when there is one) is reset before every test: no
// fault, logged request or setting that one test left there reaches the next, so the tests pass
// in any order (the suite runs shuffled). The settings are taken back to what they were before
// the first test. A reset that fails fails the test about to run.
class FreshDevServicePerTest final : public ::testing::EmptyTestEventListener {
 public:
  explicit FreshDevServicePerTest(std::string url) : service_(std::move(url)) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    if (!settings_) {
      auto first = service_.Settings();
      if (!first) {
        ADD_FAILURE() << "the development service's settings: " << first.error().text();
        return;
      }
      settings_ = *first;
    }
    if (auto r = service_.ResetForTest(*settings_); !r) {
      ADD_FAILURE() << "resetting the development service before the test: " << r.error().text();
    }
  }

 private:
  crv::testing::DevService service_;
  std::optional<crv::base::Json> settings_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (auto url = crv::testing::DevServiceURL()) {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshDevServicePerTest(*url));
  }
  const int status = RUN_ALL_TESTS();
#ifdef _WIN32
  std::fflush(nullptr);
  crv::platform::EndProcess(status);
#else
  return status;
#endif
}
