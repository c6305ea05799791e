/*
 * Keeps link codes in memory and moves each through its states. A code starts pending; Claim
 * reserves it, after which Finish links it or Release makes it pending again, while Refuse ends a
 * pending code. The entries are shared under one mutex, and each public operation on them holds it
 * for its whole length but not between calls. Lookups go through Normalize, so the map's keys must
 * be made the same way.
 */
#include "links.h"

#include <charconv>

#include "encoding.h"

namespace crv::devservice {

namespace {

// No 0/O or 1/I: codes are read off a screen and typed by hand.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Expired codes are kept this long so that late polls still hear "expired", not "unknown".
constexpr std::chrono::hours kForgetAfter{1};

std::string NewCode() {
  std::string random = RandomHex(8);
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    unsigned byte = 0;
    std::from_chars(random.data() + i * 2, random.data() + i * 2 + 2, byte, 16);
    // The alphabet has 32 characters and 256 is a multiple of 32, so each character is equally
    // likely. Byte 2b is 43, and 43 % 32 = 11 picks "M". Changing the alphabet's length to one
    // that does not divide 256 would skew the choice.
    code.push_back(kCodeAlphabet[byte % kCodeAlphabet.size()]);
    if (i == 3) code.push_back('-');
  }
  return code;
}

}  // namespace

std::string_view LinkRegistry::StateName(State state) {
  switch (state) {
    case State::kPending: return "pending";
    case State::kClaimed: return "approving";
    case State::kLinked: return "linked";
    case State::kRefused: return "refused";
  }
  return "?";
}

std::string LinkRegistry::Normalize(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == ' ' || c == '-' || c == '\t') continue;
    // Only ASCII letters are raised, so "abcd-efgh" and "ABCD EFGH" both become "ABCDEFGH".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

std::string LinkRegistry::Start(std::string device_name, std::string token_hash,
                                std::chrono::seconds lifetime) {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  // Old entries are dropped only here, whatever their state. With a lifetime of 10 minutes, a code
  // can go once 70 minutes have passed since it was issued.
  std::erase_if(codes_, [&](const auto& kv) { return kv.second.expires + kForgetAfter < now; });
  std::string code;
  // The lock is held from this check to the insertion, so two calls cannot issue the same code.
  do {
    code = NewCode();
  } while (codes_.contains(Normalize(code)));
  Entry entry;
  entry.code = code;
  entry.token_hash = std::move(token_hash);
  entry.device_name = std::move(device_name);
  entry.expires = now + lifetime;
  // The wall clock is kept for display; expiry uses the steady clock, which changes to the system
  // time do not move.
  entry.created = std::chrono::system_clock::now();
  codes_.emplace(Normalize(code), std::move(entry));
  return code;
}

std::expected<LinkPollResult, ApiError> LinkRegistry::Poll(std::string_view code) const {
  std::lock_guard lock(mu_);
  auto it = codes_.find(Normalize(code));
  if (it == codes_.end()) return std::unexpected(ApiError{404, "unknown link code"});
  const Entry& e = it->second;
  // Linked and refused are tested before expiry, so a device that polls late still learns the
  // outcome. A claimed code falls through and is reported as pending.
  if (e.state == State::kLinked) return LinkPollResult{"linked", e.device_id, e.user_name};
  if (e.state == State::kRefused) return std::unexpected(ApiError{403, "link code was refused"});
  if (Clock::now() >= e.expires) return std::unexpected(ApiError{410, "link code expired"});
  return LinkPollResult{"pending", 0, ""};
}

std::expected<ClaimedCode, ApiError> LinkRegistry::Claim(std::string_view code) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(Normalize(code));
  if (it == codes_.end()) return std::unexpected(ApiError{404, "unknown link code"});
  Entry& e = it->second;
  if (e.state != State::kPending) {
    return std::unexpected(ApiError{409, "link code was already used"});
  }
  if (Clock::now() >= e.expires) return std::unexpected(ApiError{410, "link code expired"});
  // Setting the state under the lock lets only one of two simultaneous approvals through; the
  // other gets 409.
  e.state = State::kClaimed;
  return ClaimedCode{e.code, e.token_hash, e.device_name};
}

void LinkRegistry::Finish(std::string_view code, std::int64_t device_id, std::string user_name) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(Normalize(code));
  // The lock was free since Claim, so the entry may have been dropped meanwhile; then there is
  // nothing to mark.
  if (it == codes_.end()) return;
  it->second.state = State::kLinked;
  it->second.device_id = device_id;
  it->second.user_name = std::move(user_name);
}

void LinkRegistry::Release(std::string_view code) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(Normalize(code));
  // Only a claimed code goes back, so a late call cannot reopen a linked or refused one.
  if (it != codes_.end() && it->second.state == State::kClaimed) {
    it->second.state = State::kPending;
  }
}

std::expected<void, ApiError> LinkRegistry::Refuse(std::string_view code) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(Normalize(code));
  if (it == codes_.end()) return std::unexpected(ApiError{404, "unknown link code"});
  if (it->second.state != State::kPending) {
    return std::unexpected(ApiError{409, "link code was already used"});
  }
  it->second.state = State::kRefused;
  return {};
}

Json LinkRegistry::List() const {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& [key, e] : codes_) {
    // The difference turns negative after expiry and is clamped below: 90 seconds past the end
    // gives expired true and expires_in 0.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(e.expires - now).count();
    out.push_back({{"code", e.code},
                   {"device_name", e.device_name},
                   {"state", StateName(e.state)},
                   {"expired", left <= 0},
                   {"expires_in", left > 0 ? left : 0},
                   {"created_at", FormatTime(e.created)},
                   {"device_id", e.device_id},
                   {"user_name", e.user_name}});
  }
  return out;
}

}  // namespace crv::devservice
