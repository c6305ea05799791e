#pragma once

// The HTTP(S) transport: one request at a time per call, any number of calls at once. The
// platform twins are http_posix.cpp (libcurl: the system's CA store and the proxy variables
// http_proxy, https_proxy, no_proxy) and http_win.cpp (WinHTTP: the system's certificate checks
// and the user's proxy settings). Nothing outside platform/ sees either library.
//
// Every request has a time limit, follows redirects, and is abandoned within about a second
// when its stop token is triggered. An ordinary request has an overall limit (connecting,
// sending, following redirects and reading the whole answer); a bulk transfer, whose length
// depends on the line's speed, has a stall limit instead (TimeLimit below). Answer bodies are handed to a sink piece by piece as they
// arrive, so a large body never has to sit in memory; request bodies come from memory.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace crv::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` in any letter case, or nullptr.
const std::string* FindHeader(const HttpHeaders& headers, std::string_view name);

// Whether `url` is an https address (the scheme in any letter case). A redirect from one to
// plain http is refused by both transports: it would repeat the request, its body and its
// headers in the clear.
bool IsHttps(std::string_view url);

// The failure of such a redirect, for the request `what`, naming where it pointed.
Error PlainRedirectRefused(const std::string& what, const std::string& location);

// Which time limit a request has.
enum class TimeLimit {
  kOverall,  // the whole request must end within the client's overall limit
  // No overall limit: the request fails when no byte moved, in either direction, for the
  // client's stall limit. For blob chunks going up and blobs coming down, which may take long
  // on a slow line but keep moving.
  kStall,
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string url;     // absolute http or https URL
  // Sent in this order. The transport adds what the protocol needs (Host, Content-Length) and
  // at most an "Accept", never a content type, an "Expect" or a compression offer of its own.
  HttpHeaders headers;
  // The request body; nullopt sends none. The bytes must stay alive until Send returns.
  std::optional<std::string_view> body;
  TimeLimit limit = TimeLimit::kOverall;
};

// Status and headers of the final answer (after redirects).
struct HttpHead {
  int status = 0;
  HttpHeaders headers;  // in the order received; names as the server wrote them
};

// Receives one answer. Called on the thread that called Send.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // Called once with the final answer's head, before any of its body. A failure ends the
  // request and Send returns it.
  virtual Result<> OnHead(const HttpHead& head) = 0;
  // The body in order, in pieces of any size. Returns true to go on; false to stop reading, in
  // which case the rest of the body is not read and Send succeeds. A failure ends the request
  // and Send returns it.
  virtual Result<bool> OnBody(std::string_view bytes) = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends one request and feeds the answer to `sink`. Returns the final answer's head once the
  // body has been read (or the sink stopped reading). Failures: the transport's own (name
  // lookup, connection, TLS and certificate checks, the time or stall limit), carrying the
  // method and URL in front; kCancelled when `stop` was triggered before or during the
  // request; or the sink's failure as it returned it. Never retries. Thread-safe; connections
  // are reused between calls.
  virtual Result<HttpHead> Send(const HttpRequest& request, HttpBodySink& sink,
                                std::stop_token stop) = 0;
};

// Called by a transport at each step of a request, on the thread that makes the step, just
// before the step starts: "send" (the request goes out), then for the WinHTTP twin "write" (a
// piece of the body), "receive" (the answer's head), "available", "read" (a piece of the
// answer), and "closed" once the request's last handle is gone; libcurl's twin says "send" and
// "read". Tests use it to stop a request at each point; a hook must not call the client.
using HttpStepHook = std::function<void(std::string_view step)>;

// The platform's client: `time_limit` is the overall limit of an ordinary request,
// `stall_limit` how long a bulk transfer may go without moving a byte.
std::unique_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds time_limit,
                                          std::chrono::milliseconds stall_limit,
                                          HttpStepHook hook = {});

// The failure of a request that a proxy answered with 407 (it wants credentials the agent
// could not give): "<what>: the proxy refused the connection (407 ...)".
Error ProxyRefused(const std::string& what);

}  // namespace crv::platform
