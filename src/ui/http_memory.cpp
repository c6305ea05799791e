// Serving from memory: requests whose body is a string (MemoryRequest), and whole connections
// given as bytes (ServeBytes), through the same parser, checks and framing as the socket server.

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "ui/http_framing.h"
#include "ui/http_server.h"
#include "ui/http_types.h"

namespace crv::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

class MemoryBody final : public HttpBodySource {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  Result<std::string> ReadAll(std::size_t limit) override {
    // A body of exactly the limit still passes.
    if (body_.size() > limit) return Fail(framing::TooLarge());
    return body_;
  }

 private:
  std::string body_;
};

// A synchronous read stream over fixed bytes, ending with end of file.
class BytesStream {
 public:
  // Keeps only a view, so the bytes must outlive the stream.
  explicit BytesStream(std::string_view bytes) : rest_(bytes) {}
  using executor_type = asio::any_io_executor;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    // Copies as much as the smaller side holds: with 10 bytes left and room for 4, it returns 4
    // and leaves 6 for the next call.
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), rest_.size()));
    rest_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
};

// The body of a request read from a BytesStream, on the handler's (the caller's) thread.
class StreamBody final : public HttpBodySource {
 public:
  // Holds references to the locals of ServeBytes, so the body can be read only while the handler's
  // call is running. Through broken it tells the loop that the rest of the input no longer starts
  // at a request.
  StreamBody(BytesStream& in, beast::flat_buffer& buffer, framing::Parser& parser, bool& broken)
      : in_(in), buffer_(buffer), parser_(parser), broken_(broken) {}
  Result<std::string> ReadAll(std::size_t limit) override {
    if (!framing::LimitBody(parser_, limit)) {
      broken_ = true;
      return Fail(framing::TooLarge());
    }
    beast::error_code ec;
    http::read(in_, buffer_, parser_, ec);
    if (ec) {
      broken_ = true;
      if (ec == http::error::body_limit) return Fail(framing::TooLarge());
      return Fail("read request body: " + ec.message());
    }
    // Moves the text out of the parser, so it can be handed out once.
    return std::move(parser_.get().body());
  }

 private:
  BytesStream& in_;
  beast::flat_buffer& buffer_;
  framing::Parser& parser_;
  bool& broken_;
};

}  // namespace

HttpRequest MemoryRequest(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers,
                          std::string body) {
  HttpRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.path = req.target.substr(0, req.target.find('?'));
  req.headers = std::move(headers);
  req.body_state = std::make_shared<HttpRequest::BodyState>();
  req.body_state->source = std::make_unique<MemoryBody>(std::move(body));
  return req;
}

// Answers the requests in the input one after another until the bytes end, a request is refused or
// the connection would close, and returns the answers joined together.
std::string ServeBytes(std::string_view input, const HttpHandler& handler,
                       const HttpServerOptions& options) {
  BytesStream in(input);
  // Outlives the single request because a read may take in bytes of the next one; those are parsed
  // from here on the next round.
  beast::flat_buffer buffer;
  std::string out;
  std::stop_source never;
  for (;;) {
    framing::Parser parser;
    framing::Prepare(parser);
    beast::error_code ec;
    http::read_header(in, buffer, parser, ec);
    if (ec) {
      // Input that ends between requests just returns the answers so far, while a header cut off
      // halfway is not such an end and adds a 400.
      if (!framing::Gone(ec)) {
        out += framing::Encode(framing::PlainAnswer(400, "400 Bad Request"), 11, false, false);
      }
      return out;
    }
    HttpRequest req = framing::FromHeader(parser);
    req.stop = never.get_token();
    const unsigned version = parser.get().version();
    bool keep = parser.get().keep_alive();
    if (auto refused = framing::Refusal(req)) {
      return out + framing::Encode(*refused, version, false, req.method == "HEAD");
    }
    bool broken = false;
    req.body_state = std::make_shared<HttpRequest::BodyState>();
    req.body_state->source = std::make_unique<StreamBody>(in, buffer, parser, broken);
    HttpResponse res;
    framing::Call(handler, req, res, options.report);
    // An abandoned answer adds no bytes; earlier answers are still returned.
    if (res.abandon) return out;
    if (keep && !broken && !parser.is_done()) {
      // The unread body must be cleared away before the next header can be found. With 100 KiB
      // left unread it is read off and the connection stays; a declared 300 KiB is over the 256
      // KiB limit and closes it. A client still waiting for "100 Continue" may not have sent its
      // body at all, so that closes too.
      keep = !framing::WantsContinue(parser) && framing::LimitBody(parser, framing::kDrainLimit);
      if (keep) {
        http::read(in, buffer, parser, ec);
        keep = !ec;
      }
    }
    keep = keep && !broken;
    // Encoded only now because the Connection header depends on how the clearing went.
    out += framing::Encode(res, version, keep, req.method == "HEAD");
    if (!keep) return out;
  }
}

}  // namespace crv::ui
