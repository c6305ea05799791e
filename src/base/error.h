#pragma once

// Failures are values. An Error carries the full message text and, when it wraps another
// failure, that cause, so a caller can still recognise what is inside ("blob 3f2a9c0d11ab: "
// + cause). Recognisable kinds are identified by the address of an ErrorKind constant, never by
// comparing texts.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace crv {

// A kind of failure that callers test for. Each kind is one constant object; identity is its
// address.
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  // A failure with the given text and no kind.
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A failure of a recognisable kind; `code` carries a number that belongs to the kind (an HTTP
  // status for a service failure, an errno or GetLastError value for a platform failure).
  Error(const ErrorKind& kind, std::string text, long code = 0)
      : text_(std::move(text)), kind_(&kind), code_(code) {}
  // As above, with data of the kind's own type attached (a service failure carries the answer's
  // status, detail and body). Only the module that defines the kind knows that type.
  Error(const ErrorKind& kind, std::string text, long code, std::shared_ptr<const void> data)
      : text_(std::move(text)), kind_(&kind), code_(code), data_(std::move(data)) {}

  // "context: <this text>", keeping this failure recognisable as the cause.
  Error Wrap(std::string_view context) const;
  // A failure of `kind` with this failure's very text, keeping this one as its cause: marks
  // what the caller must do about it without changing what the user reads.
  Error Mark(const ErrorKind& kind) const;

  const std::string& text() const { return text_; }
  const ErrorKind* kind() const { return kind_; }
  long code() const { return code_; }
  // The wrapped failure, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The data attached by the constructor above, or nullptr.
  const void* data() const { return data_.get(); }

  // The first failure in the chain (this one, then its causes) of the given kind, or nullptr.
  const Error* Find(const ErrorKind& kind) const;
  bool Is(const ErrorKind& kind) const { return Find(kind) != nullptr; }

 private:
  std::string text_;
  const ErrorKind* kind_ = nullptr;
  long code_ = 0;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> data_;
};

// Result<T> is a T or an Error; Result<> is success or an Error. Marked must-use so that a
// failure is never dropped by accident.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// Platform failure kinds, recognisable through any wrapping. A missing file or folder is
// kNotFound; an existing one is kExists; everything else the platform reports is kSystem.
extern const ErrorKind kNotFound;
extern const ErrorKind kExists;
extern const ErrorKind kSystem;
// The operation was abandoned because its stop token was triggered (the run context ended).
extern const ErrorKind kCancelled;
// A file another program holds open without sharing it (Windows), or that may not be changed
// at all (an immutable file).
extern const ErrorKind kInUse;

inline bool IsNotFound(const Error& e) { return e.Is(kNotFound); }

}  // namespace crv
