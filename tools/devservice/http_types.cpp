/*
 * Builds the answers that handlers return and looks up request headers. The JSON and error helpers
 * funnel into JsonResponse, so every error body has the same shape.
 */
#include "http_types.h"

#include <boost/beast/core/string.hpp>

#include "json_fields.h"

namespace crv::devservice {

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

void Response::SetHeader(std::string name, std::string value) {
  // Names match without letter case and an existing entry is overwritten in place: setting
  // "content-type" after "Content-Type" leaves one header, with the first spelling and the new
  // value.
  for (auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

Response JsonResponse(unsigned status, const nlohmann::json& body) {
  Response res;
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  res.body = DumpJson(body);
  return res;
}

Response ErrorResponse(unsigned status, std::string_view detail) {
  return JsonResponse(status, nlohmann::json{{"detail", detail}});
}

Response ErrorResponse(const ApiError& error) { return ErrorResponse(error.status, error.detail); }

Response HtmlResponse(unsigned status, std::string html) {
  Response res;
  res.status = status;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(html);
  return res;
}

}  // namespace crv::devservice
