#pragma once

// A cancellable context derived from a parent stop token: it stops when the parent stops, when
// its own time-out passes, or when Cancel is called, whichever comes first. The counterpart of
// a context with a deadline; every long task and every service call takes such a token.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace crv::base {

class StopContext {
 public:
  // Without a time-out the context stops only with its parent or Cancel.
  explicit StopContext(std::stop_token parent,
                       std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);
  ~StopContext();
  StopContext(const StopContext&) = delete;
  StopContext& operator=(const StopContext&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // Stops the context now. Safe from any thread, more than once.
  void Cancel() { source_.request_stop(); }

 private:
  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> parent_link_;
  std::jthread timer_;  // present only with a time-out; ends when the context stops
};

// Waits until `d` has passed or `stop` is requested. Returns false when it was stopped.
bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d);

}  // namespace crv::base
