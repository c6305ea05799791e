/*
 * Builds chains of failures, each new one owning a copy of the one it wraps, and searches them by
 * kind.
 */
#include "base/error.h"

namespace crv {

const ErrorKind kNotFound{"not found"};
const ErrorKind kExists{"exists"};
const ErrorKind kSystem{"system"};
const ErrorKind kInUse{"in use"};
const ErrorKind kCancelled{"cancelled"};

Error Error::Wrap(std::string_view context) const {
  // The outer error has no kind of its own; Find reaches the original kind through the cause.
  Error outer{std::string(context) + ": " + text_};
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::Mark(const ErrorKind& kind) const {
  Error outer{kind, text_};
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

const Error* Error::Find(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == &kind) return e;
  }
  return nullptr;
}

}  // namespace crv
