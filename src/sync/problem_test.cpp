// Failed cycles in the words a user reads first.

#include "sync/problem.h"

#include <gtest/gtest.h>

#include "api/error.h"

namespace crv::sync {
namespace {

// Service failures go through serviceFailure first, as its mark decides the sentence; folder and
// state failures are marked by hand. The wrapped case shows that the mark survives added context.
TEST(ProblemTest, PlainWordsForEachKindOfFailure) {
  // A plain transport failure: it carries no service status and no kind, so without the mark it
  // would end as "The last check failed".
  const Error refused("POST http://127.0.0.1:9/api/v1/agent/hello: Couldn't connect to server");
  const struct {
    Error e;
    std::string want;
  } cases[] = {
      {serviceFailure(refused), "Cannot reach the squad service"},
      {serviceFailure(refused).Wrap("sync"), "Cannot reach the squad service"},
      {serviceFailure(api::NewError(503, "{\"detail\":\"try later\"}").ToFailure()),
       "The squad service answered with an error"},
      {serviceFailure(api::NewError(401, "").ToFailure()), "This PC is no longer linked"},
      {serviceFailure(Error(kCancelled, "sync cancelled")), "The last check was stopped"},
      {Error("Saved Games: permission denied").Mark(kFoldersUnreadable),
       "Could not read the DCS folders"},
      {Error("state.json: disk full").Mark(kStateUnsaved), "Could not save the agent's state"},
      {Error("something else"), "The last check failed"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its original text, which the plain sentence leaves out.
    SCOPED_TRACE(c.e.text());
    EXPECT_EQ(plainProblem(c.e), c.want);
  }
  // Marking keeps the text the log and the page's detail show.
  EXPECT_EQ(serviceFailure(refused).text(), refused.text());
}

}  // namespace
}  // namespace crv::sync
