/*
 * Turns a stream into jobs that one hashing thread works off in the order they were queued. Feed
 * gathers bytes in pending_ and hands over full pieces, while handed_over_ tells Restart and
 * Finish whether they can act locally or must queue a job. Finish waits until the thread puts the
 * digest or failure into done_. One condition variable serves new jobs, freed room and the result,
 * so wake-ups go to all waiters.
 */
#include "sync/stream_hasher.h"

#include <algorithm>
#include <memory>

#include "base/unique_lock.h"
#include "platform/priority.h"
#include "platform/sha256.h"

namespace crv::sync {
namespace {

// Bytes are handed to the hashing thread in pieces of this size: large enough that the hand-
// over costs nothing, small enough to stay in the CPU's cache.
constexpr std::size_t kPiece = 1u << 20;
constexpr std::size_t kReadBlock = 256 * 1024;

}  // namespace

// The limit is raised to at least one piece, since with 0 push would wait forever for room.
StreamHasher::StreamHasher(platform::FileSystem& fs, std::size_t max_in_flight)
    : fs_(fs), max_in_flight_(std::max(max_in_flight, kPiece)),
      // The hashing works at the priority of the thread that asked for it.
      thread_([this, background = platform::InBackground()](std::stop_token stop) {
        const platform::BackgroundScope scope(background);
        run(stop);
      }) {}

// Jobs still queued are worked off first, because the wait in run gives up only when stopped with
// an empty queue. The join happens as thread_ is destroyed, before the members it uses.
StreamHasher::~StreamHasher() {
  thread_.request_stop();
  cv_.notify_all();
}

void StreamHasher::push(Job job) {
  base::UniqueLock lock(mu_);
  if (job.kind == Job::kBytes) {
    cv_.wait(lock, [&]() CRV_REQUIRES(mu_) { return in_flight_ < max_in_flight_; });
    in_flight_ += job.data.size();
  }
  jobs_.push_back(std::move(job));
  cv_.notify_all();
}

void StreamHasher::flushPending() {
  if (pending_.empty()) return;
  handed_over_ = true;
  push(Job{Job::kBytes, std::move(pending_)});
  // A moved-from string has no specified value. A new one is empty and small, which makes Feed
  // look for a spare buffer.
  pending_ = std::string();
}

void StreamHasher::Restart() {
  pending_.clear();
  if (!handed_over_) return;
  handed_over_ = false;
  push(Job{Job::kRestart, {}});
}

void StreamHasher::FeedFilePrefix(const std::string& path, std::int64_t n) {
  // Bytes fed earlier must come before the prefix in the digest.
  flushPending();
  handed_over_ = true;
  push(Job{Job::kPrefix, path, n});
}

void StreamHasher::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (pending_.capacity() < kPiece) {
      {
        std::lock_guard lock(mu_);
        if (!spare_.empty()) {
          pending_ = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      pending_.reserve(kPiece);
    }
    // With 1,000,000 bytes pending, 100,000 more are split: 48,576 fill the piece and 51,424 start
    // the next.
    const std::size_t take = std::min(bytes.size(), kPiece - pending_.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (pending_.size() == kPiece) flushPending();
  }
}

Result<std::string> StreamHasher::Finish() {
  if (!handed_over_) {
    std::string hex = platform::Sha256Hex(pending_);
    pending_.clear();
    return hex;
  }
  flushPending();
  handed_over_ = false;
  push(Job{Job::kFinish, {}});
  base::UniqueLock lock(mu_);
  cv_.wait(lock, [&]() CRV_REQUIRES(mu_) { return done_.has_value(); });
  Result<std::string> out = std::move(*done_);
  // Emptied so that the next Finish waits for its own result.
  done_.reset();
  return out;
}

void StreamHasher::run(std::stop_token stop) {
  platform::Sha256 sha;
  std::optional<Error> failed;
  const auto buf = std::make_unique_for_overwrite<char[]>(kReadBlock);
  for (;;) {
    Job job;
    {
      base::UniqueLock lock(mu_);
      if (!cv_.wait(lock, stop, [&]() CRV_REQUIRES(mu_) { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    switch (job.kind) {
      case Job::kRestart:
        // Called only to reset the hash state; the digest is dropped.
        static_cast<void>(sha.Final());
        failed.reset();
        break;
      case Job::kBytes:
        if (!failed) sha.Update(job.data);
        {
          std::lock_guard lock(mu_);
          // Done after a failure too, or a feeder waiting for room would never wake.
          in_flight_ -= job.data.size();
          if (job.data.capacity() >= kPiece && spare_.size() < max_in_flight_ / kPiece) {
            job.data.clear();
            spare_.push_back(std::move(job.data));
          }
        }
        cv_.notify_all();
        break;
      case Job::kPrefix: {
        if (failed) break;
        auto file = fs_.OpenRead(job.data);
        if (!file) {
          failed = file.error();
          break;
        }
        std::int64_t left = job.n;
        while (left > 0) {
          auto got = (*file)->Read(buf.get(), static_cast<std::size_t>(std::min<std::int64_t>(
                                                  left, static_cast<std::int64_t>(kReadBlock))));
          if (!got) {
            failed = got.error();
            break;
          }
          if (*got == 0) {
            failed = Error(job.data + ": shorter than expected");
            break;
          }
          sha.Update(buf.get(), *got);
          left -= static_cast<std::int64_t>(*got);
        }
        break;
      }
      case Job::kFinish: {
        // Finalized even after a failure, so the next stream starts clean.
        Result<std::string> result = sha.FinalHex();
        if (failed) result = Fail(*failed);
        failed.reset();
        std::lock_guard lock(mu_);
        done_ = std::move(result);
        cv_.notify_all();
        break;
      }
    }
  }
}

}  // namespace crv::sync
