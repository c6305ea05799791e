#pragma once

// A small world for the sync steps' tests: a linked device on the development service with
// its own pool, a client holding its token, an agent directory and a Saved Games folder with
// one DCS folder in a fresh temporary folder, the state, the log, a fault-injecting file
// system and a progress record.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/error.h"
#include "dcs/roots.h"
#include "state/state.h"
#include "sync/log.h"
#include "sync/progress.h"
#include "sync/transfer.h"
#include "testing/devservice.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace crv::testing {

// Records what a step reported.
class RecordingProgress final : public sync::Progress {
 public:
  void SetActivity(const std::string& text) override;
  void SetLeft(bool up, std::int64_t liveries) override;
  void StartTransfer(bool up, const std::string& aircraft, const std::string& name,
                     std::int64_t total) override;
  void PieceStarted(std::int64_t in_place) override;
  void Moved(std::int64_t n) override;
  void PieceDone(std::int64_t size) override;
  void EndTransfer() override;
  void Fetched(std::int64_t moved, std::optional<std::int64_t> done) override;
  void Record(sync::Event event) override;

  std::vector<std::string> activities() const;
  std::int64_t bytes_down() const;
  std::int64_t bytes_up() const;
  // Every transfer as it stood when it ended, in order.
  std::vector<sync::TransferView> transfers() const;
  std::vector<sync::Event> events() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> activities_;
  std::int64_t down_ = 0;
  std::int64_t up_ = 0;
  std::int64_t left_[2] = {0, 0};
  std::optional<sync::TransferMeter> meter_;
  bool meter_up_ = false;
  std::vector<sync::TransferView> transfers_;
  std::vector<sync::Event> events_;
};

class SyncWorld {
 public:
  // Sets up everything against the service at `url`.
  Result<> Start(const std::string& url);

  // Publishes a version of a livery in the world's pool, as another member of it.
  Result<DevVersion> Publish(const std::string& aircraft, const std::string& name,
                             const std::vector<DevFile>& files) const;
  // The pool and livery records as the sync answer gives them to this device.
  Result<std::pair<api::SyncPool, api::SyncLivery>> Find(std::int64_t livery_id) const;
  // The requests this device made whose path starts with `prefix`.
  Result<std::vector<base::Json>> Requests(const std::string& prefix) const;
  // The download reports of this device, oldest first.
  Result<std::vector<base::Json>> Downloads() const;

  // The livery folder of aircraft/name in the world's DCS folder.
  std::string Folder(const std::string& aircraft, const std::string& name) const;

  std::unique_ptr<DevService> service;
  DevDevice device;
  std::int64_t other_account = 0;  // the member who publishes
  TempDir dir;
  std::string agent_dir;
  dcs::Root root;
  FaultFileSystem fs;
  std::unique_ptr<api::Client> client;
  std::unique_ptr<state::State> state;
  std::unique_ptr<sync::Log> log;
  RecordingProgress progress;
};

// Deterministic bytes of length `n`, different for each seed.
std::string Bytes(std::size_t n, int seed);

}  // namespace crv::testing
