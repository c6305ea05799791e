// Link codes: the short codes with which a person ties a new device to an account. A device
// asks for a code with the hash of a token it made (the token itself never reaches the
// service at this point), the person approves the code on the link page or through the admin
// interface, and the device's polls then learn that the hash is linked.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "api_error.h"
#include "json_fields.h"

namespace crv::devservice {

struct LinkPollResult {
  std::string status;  // "pending" or "linked"
  std::int64_t device_id = 0;
  std::string user_name;
};

// What approval needs to create the device.
struct ClaimedCode {
  std::string code;
  std::string token_hash;
  std::string device_name;
};

class LinkRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // Issues a new code ("ABCD-EFGH") that lives for `lifetime`.
  std::string Start(std::string device_name, std::string token_hash,
                    std::chrono::seconds lifetime);

  // 404 for an unknown code, 410 once it expired unlinked, 403 when it was refused.
  std::expected<LinkPollResult, ApiError> Poll(std::string_view code) const;

  // Approval in two steps, so the device can be created outside this registry's lock: Claim
  // reserves a pending code (404, 410, 409 when already used or refused), then Finish marks it
  // linked or Release returns it to pending.
  std::expected<ClaimedCode, ApiError> Claim(std::string_view code);
  void Finish(std::string_view code, std::int64_t device_id, std::string user_name);
  void Release(std::string_view code);

  std::expected<void, ApiError> Refuse(std::string_view code);

  Json List() const;

  // Codes are compared without letter case, spaces and dashes, as a person may type them.
  static std::string Normalize(std::string_view code);

 private:
  enum class State { kPending, kClaimed, kLinked, kRefused };
  struct Entry {
    std::string code;  // as issued
    std::string token_hash;
    std::string device_name;
    Clock::time_point expires;
    std::chrono::system_clock::time_point created;
    State state = State::kPending;
    std::int64_t device_id = 0;
    std::string user_name;
  };
  static std::string_view StateName(State state);

  mutable std::mutex mu_;
  std::map<std::string, Entry> codes_;  // by normalized code
};

}  // namespace crv::devservice
