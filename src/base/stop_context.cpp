#include "base/stop_context.h"

#include <functional>

namespace crv::base {

StopContext::StopContext(std::stop_token parent,
                         std::optional<std::chrono::steady_clock::duration> timeout) {
  parent_link_.emplace(std::move(parent), std::function<void()>([this] { source_.request_stop(); }));
  if (timeout) {
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    timer_ = std::jthread([this, deadline](std::stop_token own) {
      std::mutex m;
      std::condition_variable_any cv;
      const std::stop_token ctx = source_.get_token();
      // Wakes when the context stops for another reason; the timer's own token wakes it when
      // the context is torn down.
      std::stop_callback on_ctx(ctx, [&] {
        std::lock_guard guard(m);
        cv.notify_all();
      });
      std::unique_lock lock(m);
      cv.wait_until(lock, own, deadline, [&] { return ctx.stop_requested(); });
      lock.unlock();  // request_stop runs on_ctx, which takes m
      if (!own.stop_requested()) source_.request_stop();
    });
  }
}

StopContext::~StopContext() {
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  parent_link_.reset();
}

bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace crv::base
