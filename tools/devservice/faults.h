// Injected failures for tests and demos: rules that match requests by path prefix (and
// optionally method) and change the answer for the next N matching requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api_error.h"
#include "http_types.h"
#include "json_fields.h"

namespace crv::devservice {

enum class FaultKind {
  kStatus,    // answer `status` with {"detail": detail} (or `body` as given) instead of handling
  kDelay,     // wait `delay_ms` before handling
  kTruncate,  // send only `bytes` of the body (half when not given), then drop the connection
  kCorrupt,   // flip the bits of the first body byte (a blob then fails its hash check)
  kOversize,  // answer `status` (200 by default) with a JSON body of `bytes` bytes
  kThrottle,  // read the request body and send the answer body at `bytes_per_second`
};

struct FaultRule {
  std::int64_t id = 0;
  std::string path_prefix;
  std::string method;  // empty: any method
  std::int64_t remaining = 1;  // requests still to affect; negative: until removed
  FaultKind kind = FaultKind::kStatus;
  unsigned status = 500;
  Json detail = "injected fault";
  std::optional<std::string> body;  // raw body for kStatus, replacing the detail object
  std::int64_t delay_ms = 0;
  std::optional<std::uint64_t> bytes;
  std::uint64_t bytes_per_second = 0;  // kThrottle
};

// What the matching rules do to one request.
struct FaultEffects {
  std::chrono::milliseconds delay{0};
  std::optional<Response> replacement;
  bool truncate = false;
  std::optional<std::uint64_t> truncate_bytes;  // none: half of the body
  bool corrupt = false;
  std::optional<std::uint64_t> throttle;  // bytes per second, both ways

  // Applies truncation, corruption and throttling to an answer about to be sent.
  void ApplyTo(Response& res) const;
};

class FaultInjector {
 public:
  // Reads a rule from its admin JSON form.
  static std::expected<FaultRule, ApiError> ParseRule(const Json& body);

  std::int64_t Add(FaultRule rule);
  void Clear();
  bool Remove(std::int64_t id);
  Json List() const;

  // Finds the rules that match, uses up one count of each, and returns their combined effect.
  // Of several rules of one kind, the oldest applies.
  FaultEffects Take(std::string_view method, std::string_view path);

 private:
  mutable std::mutex mu_;
  std::vector<FaultRule> rules_;
  std::int64_t next_id_ = 1;
};

}  // namespace crv::devservice
