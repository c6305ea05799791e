/*
 * Looks headers up and sets them without regard to ASCII case, and reads a request's body through
 * state that its copies share.
 */
#include "ui/http_types.h"

#include "base/unicode.h"

namespace crv::ui {

const ErrorKind kBodyTooLarge{"http: request body too large"};

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

// Only the shared state changes, so this works on a const request. A limit set after the first
// Body call has no effect, as the result is already kept.
void HttpRequest::LimitBody(std::size_t limit) const {
  if (body_state) body_state->limit = limit;
}

Result<std::string> HttpRequest::Body() const {
  if (!body_state) return std::string();
  BodyState& b = *body_state;
  if (!b.read) b.read = b.source ? b.source->ReadAll(b.limit) : Result<std::string>(std::string());
  return *b.read;
}

// The first match is overwritten in place and keeps its position; a new name goes to the end.
void HttpResponse::Set(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* HttpResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

void WritePlain(HttpResponse& res, int status, const std::string& message) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.body = message + "\n";
}

}  // namespace crv::ui
