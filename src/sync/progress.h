#pragma once

// What a step of the sync cycle may tell the engine while it works. The engine implements it
// over its status record; a step receives it through its constructor and never reaches the
// engine any other way. Every call takes the engine lock for a short field update only.

#include <cstdint>
#include <optional>
#include <string>

#include "sync/journal.h"

namespace crv::sync {

class Progress {
 public:
  virtual ~Progress() = default;
  // Sets the status's activity text ("downloading ...", "uploading ...").
  virtual void SetActivity(const std::string& text) = 0;

  // The liveries still to move upward (`up`) or downward in this cycle, the next one included.
  virtual void SetLeft(bool up, std::int64_t liveries) = 0;
  // A livery's bytes begin to move: `total` in all, piece by piece. Ends any transfer before.
  virtual void StartTransfer(bool up, const std::string& aircraft, const std::string& name,
                             std::int64_t total) = 0;
  // A piece (a blob) begins with `in_place` of its bytes already there; called again for the
  // same piece when its request is retried.
  virtual void PieceStarted(std::int64_t in_place) = 0;
  // `n` bytes of the current piece moved; the status's byte counter of the transfer's direction
  // grows by `n`, so bytes that moved are counted once, whether or not the livery completes.
  virtual void Moved(std::int64_t n) = 0;
  // The current piece is complete at `size` bytes.
  virtual void PieceDone(std::int64_t size) = 0;
  // Nothing moves any more, whatever the outcome.
  virtual void EndTransfer() = 0;
  // Downloads running several at once (DownloadPool), in place of the piece calls: `moved`
  // more bytes came down, and the livery whose transfer is shown has `done` of its bytes in
  // place (nothing is said of it when the bytes were of a livery further on). The status's
  // downward byte counter grows by `moved` whether or not a transfer is shown. May be called
  // from any thread.
  virtual void Fetched(std::int64_t moved, std::optional<std::int64_t> done) = 0;

  // Something a user cares about happened to a livery (see Journal).
  virtual void Record(Event event) = 0;

  // Called before `n` bytes move upward (`up`) or downward; returns once they may go (the
  // engine slows transfers while the game runs). False when the work must stop. Unlike the
  // calls above it may wait, and it holds no lock while it waits. Never waits by default.
  virtual bool Throttle(bool up, std::int64_t n) {
    static_cast<void>(up);
    static_cast<void>(n);
    return true;
  }
};

// A transfer told to `progress` for as long as this lives: started when made, ended on every
// way out.
class TransferScope {
 public:
  TransferScope(Progress& progress, bool up, const std::string& aircraft, const std::string& name,
                std::int64_t total)
      : progress_(progress) {
    progress_.StartTransfer(up, aircraft, name, total);
  }
  ~TransferScope() { progress_.EndTransfer(); }
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

 private:
  Progress& progress_;
};

}  // namespace crv::sync
