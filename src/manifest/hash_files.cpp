#include "manifest/hash_files.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "base/thread_annotations.h"
#include "manifest/manifest.h"

namespace crv::manifest {
namespace {

// What the hashing threads share: the next file to take, the hashes, and the first failure.
class Work {
 public:
  Work(const std::vector<std::string>& paths, platform::FileSystem& fs, const std::stop_token& stop)
      : paths_(paths), fs_(fs), stop_(stop), hashes_(paths.size()), first_failed_(paths.size()) {}

  // Hashes files in list order until none is left or all that are left come after a failure.
  // Each index is written by the one thread that took it, and read only after all are joined.
  void Run() {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kHashBlock);
    for (;;) {
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= first_failed_.load(std::memory_order_relaxed)) return;
      auto hash = HashFile(paths_[i], fs_, stop_, std::span<char>(buffer.get(), kHashBlock));
      if (hash) {
        hashes_[i] = std::move(*hash);
        continue;
      }
      std::lock_guard lock(mu_);
      if (i < first_failed_.load(std::memory_order_relaxed)) {
        first_failed_.store(i, std::memory_order_relaxed);
        failure_ = hash.error();
      }
    }
  }

  // The outcome; call once every thread that ran Run has been joined.
  HashedFiles Take() {
    std::lock_guard lock(mu_);
    HashedFiles out;
    out.count = first_failed_.load(std::memory_order_relaxed);
    out.hashes = std::move(hashes_);
    out.failure = std::move(failure_);
    return out;
  }

 private:
  const std::vector<std::string>& paths_;
  platform::FileSystem& fs_;
  const std::stop_token& stop_;
  std::vector<std::string> hashes_;
  std::atomic<std::size_t> next_{0};
  // The index of the first failed file so far, or the list's size. Written under mu_ only, and
  // only ever lowered; read without it to stop taking files early.
  std::atomic<std::size_t> first_failed_;
  std::mutex mu_;
  std::optional<Error> failure_ CRV_GUARDED_BY(mu_);
};

}  // namespace

HashedFiles HashFiles(const std::vector<std::string>& paths, platform::FileSystem& fs, int threads,
                      const std::stop_token& stop) {
  Work work(paths, fs, stop);
  const std::size_t helpers =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), paths.size());
  {
    std::vector<std::jthread> pool;
    for (std::size_t i = 1; i < helpers; ++i) {
      try {
        pool.emplace_back([&work] { work.Run(); });
      } catch (const std::system_error&) {
        break;  // the threads already started and this one do the work
      }
    }
    work.Run();
  }  // joins the pool
  return work.Take();
}

int DefaultHashThreads() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace crv::manifest
