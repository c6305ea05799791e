/*
 * Waits on a background thread until the store has unsaved changes, writes them and pauses before
 * waiting again. Changes made during the pause are gathered into the next write. Stopping joins
 * the thread before the final save, so the two never save at once.
 */
#include "store_writer.h"

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>

namespace crv::devservice {

// The thread can enter Run during construction, so thread_ must stay the last member.
StoreWriter::StoreWriter(Store& store, std::chrono::milliseconds interval)
    : store_(store), interval_(interval), thread_([this](std::stop_token stop) { Run(stop); }) {}

StoreWriter::~StoreWriter() { Stop(); }

void StoreWriter::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  Save();
}

void StoreWriter::Run(std::stop_token stop) {
  std::mutex pause_mu;
  std::condition_variable_any pause;
  while (store_.WaitForChanges(stop)) {
    auto started = std::chrono::steady_clock::now();
    Save();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // Ends early at stop, and then the loop's wait does too.
    std::unique_lock lock(pause_mu);
    pause.wait_for(lock, stop, std::max(interval_, took), [] { return false; });
  }
}

void StoreWriter::Save() {
  auto saved = store_.SaveChanges();
  if (!saved && !failing_) std::cerr << "crv-devservice: records not saved: " << saved.error() << "\n";
  failing_ = !saved;
}

}  // namespace crv::devservice
