/*
 * Sends a request over a new blocking loopback connection per call and parses the answer with
 * Beast. Send only assembles the text and passes it to SendRaw, which does all the network work.
 * Errors are not reported apart: a status of 0 stands for them.
 */
#include "testing/raw_http.h"

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/unicode.h"

namespace crv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// The lookup is exact, so a name with capitals finds nothing; an absent header gives an empty
// string.
std::string RawResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

RawResponse SendRaw(int port, const std::string& request) {
  RawResponse out;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return out;
  asio::write(socket, asio::buffer(request), ec);
  // A server may answer before it has read a large body and then close; the answer still
  // counts.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64 MiB, because Beast's default limit would refuse large bodies.
  parser.body_limit(64 << 20);
  http::read(socket, buffer, parser, ec);
  // Goes by the head and not by `ec`, so an answer whose body was cut off still yields its status
  // and headers.
  if (!parser.is_header_done()) return out;
  const auto& msg = parser.get();
  out.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    out.headers.emplace(base::LowerAscii(std::string(f.name_string())), std::string(f.value()));
  }
  out.body = msg.body();
  return out;
}

RawResponse Send(int port, const std::string& method, const std::string& path,
                 const std::string& headers, const std::string& body) {
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  // The added line break lets a Host on the first line match, while "X-Host:" does not.
  if (("\n" + base::LowerAscii(headers)).find("\nhost:") == std::string::npos) {
    req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
  req += headers;
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  req += body;
  return SendRaw(port, req);
}

}  // namespace crv::testing
