// Publishing the user's shared liveries: the engine hands the cycle's copy of the sync answer
// to the publishing step (publisher.h).

#include "platform/fs.h"
#include "sync/engine.h"
#include "sync/progress.h"
#include "sync/publisher.h"

namespace crv::sync {
namespace {

// The engine's status as the publishing step reports to it.
class EngineProgress final : public Progress {
 public:
  explicit EngineProgress(Engine& engine) : engine_(engine) {}
  void SetActivity(const std::string& text) override { engine_.setActivity(text); }
  void AddBytesDown(std::int64_t n) override { engine_.addBytesDown(n); }
  void AddBytesUp(std::int64_t n) override { engine_.addBytesUp(n); }

 private:
  Engine& engine_;
};

}  // namespace

Result<> Engine::processShares(std::stop_token run, api::SyncResponse& answer) {
  EngineProgress progress(*this);
  Publisher publisher(API, St, platform::RealFileSystem(), Log, progress);
  published += publisher.Run(run, answer);
  return {};
}

}  // namespace crv::sync
