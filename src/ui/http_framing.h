#pragma once

// The HTTP/1.1 framing shared by the socket server and ServeBytes: how a request is read from
// its header, which requests are refused before any handler runs, how much of an unread body
// is read away to keep a connection, and the bytes of an answer. Internal to the http_*.cpp
// files; it includes Beast.

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/beast/http.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/http_types.h"

namespace crv::ui::framing {

namespace http = boost::beast::http;
using Parser = http::request_parser<http::string_body>;

// The errors that end a connection without an answer: the client left, or the server closed.
bool Gone(boost::beast::error_code ec);

// The kBodyTooLarge failure of a body read.
Error TooLarge();

// Headers beyond this size are a bad request.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// A body the handler did not read is read away, to keep the connection, only up to this size;
// a longer one closes the connection after the answer.
inline constexpr std::size_t kDrainLimit = 256 * 1024;

// Readies a fresh parser for a request's header. The body gets no limit here: the declared
// length of a body is judged only when something reads it.
void Prepare(Parser& parser);

// The request as handlers see it, from a parser whose header is complete. The body and the
// stop token are the caller's to set.
HttpRequest FromHeader(const Parser& parser);

// The answer to a request that no handler may see (two Host headers), or nullopt.
std::optional<HttpResponse> Refusal(const HttpRequest& req);

// Readies the parser to read the rest of its body within `limit` bytes. False when the
// declared length is already longer (then nothing should be read).
bool LimitBody(Parser& parser, std::size_t limit);

// True when the client waits for "100 Continue" before it sends the body.
bool WantsContinue(const Parser& parser);

// The interim answer that lets such a client send its body.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Runs the handler; an exception becomes a 500 answer "internal error", told to `report`
// (which may be empty).
void Call(const HttpHandler& handler, const HttpRequest& req, HttpResponse& res,
          const std::function<void(const std::string&)>& report);

// The plain-text answer of the server itself (bad request, busy).
HttpResponse PlainAnswer(int status, const std::string& text);

// The bytes of an answer to a request of this HTTP version: status line, headers with the
// Content-Length of the body and "Connection: close" unless `keep_alive`, then the body
// unless the request was a HEAD.
std::string Encode(const HttpResponse& res, unsigned version, bool keep_alive, bool head);

}  // namespace crv::ui::framing
