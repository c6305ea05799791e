// Saves the store's records in the background, so that a recording call only marks them
// changed: a write soon after the first change, then at most one per pause while changes keep
// coming, and a last one at stop. A crash loses at most the changes of the last pause.
#pragma once

#include <chrono>
#include <thread>

#include "store.h"

namespace crv::devservice {

class StoreWriter {
 public:
  // Starts the writing thread. The pause after a write is `interval`, or as long as the write
  // took when that was longer, so that saving a large store takes at most half a processor.
  StoreWriter(Store& store, std::chrono::milliseconds interval);
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Ends and joins the thread, then writes what changed since its last write. Call it after the
  // last change; calling it again only writes changes made since.
  void Stop();

 private:
  void Run(std::stop_token stop);
  // Writes the changes; a failure is shown on standard error once, until a write succeeds.
  void Save();

  Store& store_;
  const std::chrono::milliseconds interval_;
  bool failing_ = false;  // only the thread, and Stop after joining it, touch this
  std::jthread thread_;
};

}  // namespace crv::devservice
