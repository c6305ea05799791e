/*
 * Turns admin JSON into fault rules, keeps them in order of age and works out what they do to a
 * request. ParseRule validates and fills in defaults, Add stores the rule under a new id, and Take
 * matches the rules and uses up their counts. Take returns a delay and a possible replacement
 * answer as data, while ApplyTo marks truncation, corruption and pace on the answer to be sent.
 * One mutex guards the rule list and the id counter.
 */
#include "faults.h"

#include <algorithm>
#include <array>
#include <utility>

namespace crv::devservice {

namespace {

// Used in both directions, for parsing and for listing. Its size also bounds the `seen` array in
// Take, which is indexed by the enum value, so a new kind needs an entry here.
constexpr std::array<std::pair<FaultKind, std::string_view>, 6> kKindNames = {{
    {FaultKind::kStatus, "status"},
    {FaultKind::kDelay, "delay"},
    {FaultKind::kTruncate, "truncate"},
    {FaultKind::kCorrupt, "corrupt"},
    {FaultKind::kOversize, "oversize"},
    {FaultKind::kThrottle, "throttle"},
}};

std::string_view KindName(FaultKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "?";
}

// The largest answer body the agent accepts is 8 MiB; one byte more is the classic test.
constexpr std::uint64_t kDefaultOversize = (8ull << 20) + 1;
// 256 MiB, the same 268435456 that the error text in ParseRule names; change both together.
constexpr std::uint64_t kMaxOversize = 256ull << 20;
constexpr std::int64_t kDefaultThrottle = 64 * 1024;

Response OversizeResponse(unsigned status, std::uint64_t bytes) {
  // A valid JSON object of exactly `bytes` bytes when there is room for one.
  static constexpr std::string_view kOpen = "{\"detail\":\"";
  static constexpr std::string_view kClose = "\"}";
  Response res;
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  // The frame takes 11 + 2 = 13 bytes, so 20 requested bytes hold 7 letters of filler. Below 13
  // the body is just spaces, which keeps the size exact but is not JSON.
  if (bytes >= kOpen.size() + kClose.size()) {
    res.body.reserve(bytes);
    res.body += kOpen;
    res.body.append(bytes - kOpen.size() - kClose.size(), 'x');
    res.body += kClose;
  } else {
    res.body.assign(bytes, ' ');
  }
  return res;
}

}  // namespace

void FaultEffects::ApplyTo(Response& res) const {
  // Half is taken from the length of this very answer: a range answer of 100,000 bytes is cut
  // after 50,000.
  if (truncate) res.cut_after = truncate_bytes.value_or(res.BodyLength() / 2);
  if (corrupt) res.corrupt = true;
  if (throttle) res.pace = *throttle;
}

// Fields are checked one after another and the first bad one ends the parse with its error, so no
// half-read rule gets out. The id stays 0 until Add sets it.
std::expected<FaultRule, ApiError> FaultInjector::ParseRule(const Json& body) {
  FaultRule rule;
  auto kind = GetString(body, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto found = std::find_if(kKindNames.begin(), kKindNames.end(),
                            [&](const auto& entry) { return entry.second == *kind; });
  if (found == kKindNames.end()) {
    return std::unexpected(
        ApiError{422, "kind: must be status, delay, truncate, corrupt, oversize or throttle"});
  }
  rule.kind = found->first;
  auto prefix = GetOptionalString(body, "path_prefix");
  if (!prefix) return std::unexpected(prefix.error());
  rule.path_prefix = prefix->value_or("/api/v1/agent/");
  auto method = GetOptionalString(body, "method");
  if (!method) return std::unexpected(method.error());
  rule.method = method->value_or("");
  auto count = GetOptionalInt(body, "count");
  if (!count) return std::unexpected(count.error());
  rule.remaining = count->value_or(1);
  // Zero is refused because Take regards a rule with 0 remaining as used up and erases it.
  // Negative counts pass and mean no limit.
  if (rule.remaining == 0) return std::unexpected(ApiError{422, "count: must not be 0"});
  auto status = GetOptionalInt(body, "status");
  if (!status) return std::unexpected(status.error());
  rule.status = static_cast<unsigned>(
      status->value_or(rule.kind == FaultKind::kOversize ? 200 : 500));
  if (rule.status < 100 || rule.status > 999) {
    return std::unexpected(ApiError{422, "status: must be from 100 to 999"});
  }
  // Taken as it is, whatever its JSON type, so a test can send an object or an array as the
  // detail.
  if (auto it = body.find("detail"); it != body.end()) rule.detail = *it;
  auto raw = GetOptionalString(body, "body");
  if (!raw) return std::unexpected(raw.error());
  rule.body = *raw;
  auto delay = GetOptionalInt(body, "delay_ms");
  if (!delay) return std::unexpected(delay.error());
  rule.delay_ms = delay->value_or(rule.kind == FaultKind::kDelay ? 1000 : 0);
  if (rule.delay_ms < 0 || rule.delay_ms > 600'000) {
    return std::unexpected(ApiError{422, "delay_ms: must be from 0 to 600000"});
  }
  auto bytes = GetOptionalInt(body, "bytes");
  if (!bytes) return std::unexpected(bytes.error());
  // Two layers: the outer one says whether the field was readable, the inner one whether it was
  // given. Leaving it out keeps `rule.bytes` empty, and the default is chosen later by kind.
  if (*bytes) {
    if (**bytes < 0) return std::unexpected(ApiError{422, "bytes: must not be negative"});
    rule.bytes = static_cast<std::uint64_t>(**bytes);
  }
  // The cap concerns this kind alone because its body is built in memory. For a truncate rule the
  // number is only a cut position.
  if (rule.kind == FaultKind::kOversize && rule.bytes.value_or(0) > kMaxOversize) {
    return std::unexpected(ApiError{422, "bytes: at most 268435456 for an oversize answer"});
  }
  auto rate = GetOptionalInt(body, "bytes_per_second");
  if (!rate) return std::unexpected(rate.error());
  if (rule.kind == FaultKind::kThrottle) {
    const std::int64_t r = rate->value_or(kDefaultThrottle);
    if (r < 1) return std::unexpected(ApiError{422, "bytes_per_second: must be at least 1"});
    rule.bytes_per_second = static_cast<std::uint64_t>(r);
  }
  return rule;
}

std::int64_t FaultInjector::Add(FaultRule rule) {
  std::lock_guard lock(mu_);
  // Any id in the passed rule is overwritten. Clear does not reset the counter, so an id is not
  // handed out twice and a late Remove cannot hit a newer rule.
  rule.id = next_id_++;
  // Appending keeps the list sorted by age, which Take relies on to let the oldest rule win.
  rules_.push_back(std::move(rule));
  return rules_.back().id;
}

void FaultInjector::Clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

bool FaultInjector::Remove(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto before = rules_.size();
  std::erase_if(rules_, [id](const FaultRule& r) { return r.id == id; });
  return rules_.size() != before;
}

Json FaultInjector::List() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& r : rules_) {
    Json item = {{"id", r.id},          {"kind", KindName(r.kind)}, {"path_prefix", r.path_prefix},
                 {"method", r.method},  {"remaining", r.remaining}, {"status", r.status},
                 {"detail", r.detail},  {"delay_ms", r.delay_ms}};
    if (r.bytes) item["bytes"] = *r.bytes;
    if (r.body) item["body"] = *r.body;
    if (r.kind == FaultKind::kThrottle) item["bytes_per_second"] = r.bytes_per_second;
    out.push_back(std::move(item));
  }
  return out;
}

// Every call uses up counts, so it should run once per request. Rules of different kinds combine,
// for example a delay together with a truncation.
FaultEffects FaultInjector::Take(std::string_view method, std::string_view path) {
  FaultEffects effects;
  std::optional<FaultRule> replace_rule;
  {
    std::lock_guard lock(mu_);
    bool seen[kKindNames.size()] = {};
    for (auto& rule : rules_) {
      if (!path.starts_with(rule.path_prefix)) continue;
      if (!rule.method.empty() && rule.method != method) continue;
      auto k = static_cast<std::size_t>(rule.kind);
      // kStatus and kOversize both replace the answer: only one of them can apply.
      bool replaces = rule.kind == FaultKind::kStatus || rule.kind == FaultKind::kOversize;
      // A skipped rule keeps its count. With two status rules of count 1, the first request gets
      // the older one and the next request the newer one.
      if (seen[k] || (replaces && replace_rule)) continue;
      seen[k] = true;
      switch (rule.kind) {
        case FaultKind::kStatus:
        // Copied, because the original may be erased below and the answer is built after the lock
        // is released.
        case FaultKind::kOversize: replace_rule = rule; break;
        case FaultKind::kDelay: effects.delay = std::chrono::milliseconds(rule.delay_ms); break;
        case FaultKind::kTruncate:
          effects.truncate = true;
          effects.truncate_bytes = rule.bytes;
          break;
        case FaultKind::kCorrupt: effects.corrupt = true; break;
        case FaultKind::kThrottle: effects.throttle = rule.bytes_per_second; break;
      }
      // Negative counts are left alone, so they never reach 0 and the rule stays until it is
      // removed.
      if (rule.remaining > 0) --rule.remaining;
    }
    // Erasing waits until the loop is over, as removing elements inside it would invalidate its
    // iterators.
    std::erase_if(rules_, [](const FaultRule& r) { return r.remaining == 0; });
  }
  // Done outside the lock, so that filling a body of up to 256 MiB does not hold up other
  // requests.
  if (replace_rule) {
    if (replace_rule->kind == FaultKind::kOversize) {
      effects.replacement = OversizeResponse(replace_rule->status,
                                             replace_rule->bytes.value_or(kDefaultOversize));
    } else if (replace_rule->body) {
      // The raw body wins over the detail and gets no content type here, so it can pose as a
      // proxy's HTML page.
      Response res;
      res.status = replace_rule->status;
      res.body = *replace_rule->body;
      effects.replacement = std::move(res);
    } else {
      effects.replacement = JsonResponse(replace_rule->status, Json{{"detail", replace_rule->detail}});
    }
  }
  return effects;
}

}  // namespace crv::devservice
