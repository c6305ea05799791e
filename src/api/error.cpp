#include "api/error.h"

#include <memory>

#include "base/json.h"

namespace crv::api {

const ErrorKind kStatusError{"service answer"};

std::string Error::Text() const { return "HTTP " + std::to_string(Status) + ": " + Detail; }

crv::Error Error::ToFailure() const {
  return crv::Error(kStatusError, Text(), Status, std::make_shared<const Error>(*this));
}

Error NewError(int status, std::string body) {
  Error e{status, "", std::move(body)};
  if (auto json = base::ParseJson(e.Body); json && json->is_object()) {
    const base::JsonObjectReader in(*json, "answer");
    if (const base::Json* detail = in.Find("detail")) {
      if (detail->is_string()) {
        e.Detail = detail->get<std::string>();
      } else if (detail->is_object()) {
        auto it = detail->find("error");
        if (it != detail->end() && it->is_string()) e.Detail = it->get<std::string>();
      }
    }
  }
  if (e.Detail.empty()) e.Detail = std::string(ReasonPhrase(status));
  return e;
}

std::string_view ReasonPhrase(int status) {
  static constexpr struct {
    int status;
    std::string_view text;
  } kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& p : kPhrases) {
    if (p.status == status) return p.text;
  }
  return {};
}

const Error* FindError(const crv::Error& e) {
  const crv::Error* found = e.Find(kStatusError);
  return found != nullptr ? static_cast<const Error*>(found->data()) : nullptr;
}

bool IsStatus(const crv::Error& e, int code) {
  const Error* found = FindError(e);
  return found != nullptr && found->Status == code;
}

}  // namespace crv::api
