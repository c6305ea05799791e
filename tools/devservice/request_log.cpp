/*
 * Keeps the latest requests as JSON entries in a queue guarded by one mutex. Add appends and drops
 * the oldest beyond the capacity, and List copies matching entries out, so callers hold no
 * reference into the queue.
 */
#include "request_log.h"

#include <chrono>

#include "encoding.h"

namespace crv::devservice {

void RequestLog::Add(const Request& req, unsigned status, std::int64_t device_id) {
  Json entry = {
      {"time", FormatTime(std::chrono::system_clock::now())},
      {"method", req.method_text},
      {"path", req.path},
      {"target", req.target},
      {"status", status},
      {"device_id", device_id},
      {"authorization", req.headers.find(http::field::authorization) != req.headers.end()},
  };
  // Header values as sent; absent headers are left out.
  for (const char* name : {"User-Agent", "Content-Type", "Content-Length", "Range",
                           "If-None-Match", "X-Chunk-Total", "Transfer-Encoding", "Expect"}) {
    auto it = req.headers.find(name);
    if (it != req.headers.end()) entry["headers"][name] = std::string(it->value());
  }
  // The entry is built before the lock is taken. The number is given under the same lock as the
  // push, so queue order and seq order agree.
  std::lock_guard lock(mu_);
  entry["seq"] = next_seq_++;
  entries_.push_back(std::move(entry));
  while (entries_.size() > capacity_) entries_.pop_front();
}

Json RequestLog::List(std::string_view path_prefix) const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& e : entries_) {
    if (!path_prefix.empty() && !e["path"].get_ref<const std::string&>().starts_with(path_prefix)) {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

void RequestLog::Clear() {
  std::lock_guard lock(mu_);
  // next_seq_ is left alone, so numbers go on rising after a clear.
  entries_.clear();
}

}  // namespace crv::devservice
