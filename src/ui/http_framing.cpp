/*
 * Turns a parsed request header into an HttpRequest and an HttpResponse into bytes, without
 * reading from any stream itself. A caller readies the parser with Prepare, reads the header,
 * builds the request with FromHeader, asks Refusal, and only then runs the handler through Call
 * and sends what Encode returns. LimitBody belongs between the header and the first read of the
 * body.
 */
#include "ui/http_framing.h"

#include <exception>
#include <limits>
#include <sstream>

#include "base/unicode.h"

namespace crv::ui::framing {

namespace asio = boost::asio;
namespace beast = boost::beast;

bool Gone(beast::error_code ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe;
}

Error TooLarge() { return Error(kBodyTooLarge, "http: request body too large"); }

void Prepare(Parser& parser) {
  parser.header_limit(kHeaderLimit);
  // Beast's own default limit would otherwise be held against the declared length while the header
  // is still being read, before a handler could choose its limit.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

HttpRequest FromHeader(const Parser& parser) {
  const auto& msg = parser.get();
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // "/a?b=1" gives "/a"; without a question mark find returns npos and the whole target is kept.
  req.path = req.target.substr(0, req.target.find('?'));
  for (const auto& field : msg) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return req;
}

std::optional<HttpResponse> Refusal(const HttpRequest& req) {
  int hosts = 0;
  for (const auto& [name, value] : req.headers) {
    if (base::EqualFoldAscii(name, "Host")) ++hosts;
  }
  // Two Host headers may name two different hosts; which one a check reads must not matter.
  if (hosts > 1) return PlainAnswer(400, "too many Host headers");
  return std::nullopt;
}

bool LimitBody(Parser& parser, std::size_t limit) {
  // A declared length is judged before any of the body is read; a chunked body as it arrives.
  if (const auto declared = parser.content_length(); declared && *declared > limit) return false;
  parser.body_limit(limit);
  return true;
}

bool WantsContinue(const Parser& parser) {
  const auto& msg = parser.get();
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  if (msg.version() < 11) return false;
  const auto it = msg.find(http::field::expect);
  return it != msg.end() && base::EqualFoldAscii(it->value(), "100-continue");
}

void Call(const HttpHandler& handler, const HttpRequest& req, HttpResponse& res,
          const std::function<void(const std::string&)>& report) {
  std::string failure;
  try {
    handler(req, res);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Replaces the whole answer, so nothing a handler set before it threw is sent.
  res = PlainAnswer(500, "internal error");
  if (report) {
    report("internal error answering " + req.method + " " + req.path + ": " + failure);
  }
}

HttpResponse PlainAnswer(int status, const std::string& text) {
  HttpResponse res;
  WritePlain(res, status, text);
  return res;
}

std::string Encode(const HttpResponse& res, unsigned version, bool keep_alive, bool head) {
  http::response<http::empty_body> msg(static_cast<http::status>(res.status), version);
  // insert keeps repeated headers of one name, where set would leave only the last.
  for (const auto& [name, value] : res.headers) msg.insert(name, value);
  // Set after the handler's headers so that the real size wins; a HEAD answer declares it too,
  // though its body is left out.
  msg.content_length(res.body.size());
  msg.keep_alive(keep_alive);
  std::ostringstream out;
  out << msg.base();
  std::string bytes = std::move(out).str();
  if (!head) bytes += res.body;
  return bytes;
}

}  // namespace crv::ui::framing
