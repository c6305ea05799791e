#pragma once

// What a handler of the control page's HTTP server sees: the request, whose body is read only
// when the handler asks for it, and the response it fills in. The socket server and the
// in-memory serving (http_server.h) hand these to a handler alike. Free of Beast.

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace crv::ui {

// The failure of reading a body longer than the limit set on the request.
extern const ErrorKind kBodyTooLarge;

// Where a request's body comes from: the connection, or memory.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // Reads the whole body; fails with kBodyTooLarge, having read at most `limit` + 1 bytes of
  // it, when it is longer than `limit`; or with the connection's failure.
  virtual Result<std::string> ReadAll(std::size_t limit) = 0;
};

struct HttpRequest {
  std::string method;  // as received, case kept
  std::string target;  // path and query as received
  std::string path;    // the target up to "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  // Requested when the server closes, or when the client goes away while its request is being
  // answered (noticed once the body has been read, or at once when there is none).
  std::stop_token stop;

  // The first value of a header (name compared without regard to ASCII case), or nullptr.
  const std::string* Header(std::string_view name) const;

  // Limits what Body may read: a longer body fails with kBodyTooLarge. Without a limit the
  // whole body is read.
  void LimitBody(std::size_t limit) const;
  // The body, read on the first call and kept for later ones (the first call's failure too).
  Result<std::string> Body() const;

  // Set by the server; the body state is shared so that a handler that receives the request
  // as const can still read it.
  struct BodyState;
  std::shared_ptr<BodyState> body_state;
};

// Where the body comes from, the limit set on it, and the result of the one read.
struct HttpRequest::BodyState {
  std::unique_ptr<HttpBodySource> source;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  std::optional<Result<std::string>> read;
};

// A request with the given body in memory, for handler tests.
HttpRequest MemoryRequest(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers,
                          std::string body);

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Write nothing and close the connection (the client went away or must not be answered).
  bool abandon = false;
  // Runs once the answer has been written, or could not be, on the server's own thread: what
  // a handler may do only after its answer is out (the quit, which closes the port). It must
  // not wait for the server.
  std::function<void()> after_sent;

  // Sets a header, replacing any earlier value of the same name.
  void Set(std::string_view name, std::string value);
  const std::string* Get(std::string_view name) const;
};

// A plain-text answer: the status, "text/plain; charset=utf-8", "nosniff", and the message
// followed by one line feed. Headers set before stay.
void WritePlain(HttpResponse& res, int status, const std::string& message);

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

}  // namespace crv::ui
