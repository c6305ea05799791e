/*
 * A blocking HTTP/1.1 client that opens a new connection for each call, and a picker of unused
 * loopback ports. A failed connect, write or read returns the answer as default-constructed, so
 * callers judge success by its status.
 */
#include "http.h"

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <cstdint>
#include <limits>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace crv::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
nlohmann::json HttpAnswer::Json() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

HttpAnswer HttpDo(const std::string& method, const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body) {
  HttpAnswer out;
  // The URL needs a scheme, a numeric host and an explicit port, as no name is looked up. One
  // ending in ":8080/a/b" gives port "8080" and target "/a/b"; with no slash after the port the
  // target is "/".
  const std::string rest = url.substr(url.find("//") + 2);
  const std::string hostport = rest.substr(0, rest.find('/'));
  const std::string target = rest.find('/') == std::string::npos ? "/" : rest.substr(rest.find('/'));
  const std::string host = hostport.substr(0, hostport.rfind(':'));
  const std::string port = hostport.substr(hostport.rfind(':') + 1);

  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect({asio::ip::make_address(host, ec), static_cast<unsigned short>(std::stoi(port))}, ec);
  if (ec) return out;
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, hostport);
  for (const auto& [k, v] : headers) req.set(k, v);
  // Runs after the caller's headers are set, so their content type wins over this default.
  if (!body.empty() && req[http::field::content_type].empty()) {
    req.set(http::field::content_type, "application/json");
  }
  req.body() = body;
  // Derives Content-Length from the body, so it must follow the assignment above.
  req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return out;
  beast::flat_buffer buffer;
  // Blobs can be larger than the parser's default limit of 8 MB. (Not boost::none: Beast 1.74
  // treats an empty limit as smaller than any declared length.)
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read(socket, buffer, parser, ec);
  if (ec) return out;
  const auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  return out;
}

int FreePort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace crv::e2e
