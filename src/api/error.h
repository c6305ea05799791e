#pragma once

// The failure of a service answer with status 400 or more, and how callers recognise it.

#include <string>
#include <string_view>

#include "base/error.h"

namespace crv::api {

// The kind of every service failure; its code() is the HTTP status and it carries the Error
// record below.
extern const ErrorKind kStatusError;

// A service answer with status 400 or more.
struct Error {
  int Status = 0;
  // The service's explanation, or the status's reason phrase when it gave none; empty only when
  // the status has no standard reason phrase.
  std::string Detail;
  // The answer body as received (at most 8,388,608 bytes).
  std::string Body;

  // "HTTP <status>: <detail>".
  std::string Text() const;
  // The failure value that carries this record (kind kStatusError).
  crv::Error ToFailure() const;
};

// Builds the record for an answer: Detail is the body's "detail" member (name in any letter
// case) when it is a string, or that member's "error" member (exact name) when it is an object
// holding a string there; otherwise, or when that text is empty, the reason phrase.
Error NewError(int status, std::string body);

// The standard reason phrase of a status ("Not Found"), or empty for codes without one.
std::string_view ReasonPhrase(int status);

// The service failure inside `e` at any depth of wrapping, or nullptr.
const Error* FindError(const crv::Error& e);

// True when `e` is, or wraps at any depth, a service failure with status `code`.
bool IsStatus(const crv::Error& e, int code);

}  // namespace crv::api
