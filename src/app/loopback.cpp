/*
 * Talks to the agent's page with short-lived Asio connections. Each function owns its io_context
 * and runs it until no work is left, so the asynchronous calls, used for their time limits, look
 * blocking to the caller, and no handler outlives the locals it refers to.
 */
#include "app/loopback.h"

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>

namespace crv::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Built from a literal address, so no name lookup takes place.
tcp::endpoint Loopback(int port) {
  return {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)};
}

}  // namespace

bool portFree(int port) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::milliseconds(300));
  bool connected = false;
  // A refusal and the expiry of the 300 ms both arrive as an error and leave connected false.
  stream.async_connect(Loopback(port), [&](beast::error_code ec) { connected = !ec; });
  ioc.run();
  beast::error_code ignored;
  stream.socket().close(ignored);
  return !connected;
}

void postQuit(int port) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // One limit for the whole exchange: connecting, sending and reading the answer.
  stream.expires_after(std::chrono::seconds(2));
  http::request<http::string_body> req{http::verb::post, "/api/quit", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set("X-Requested-With", "crv-agent");
  req.set(http::field::content_type, "application/json");
  req.body() = "{}";
  // Sets Content-Length from the body, 2 here, so the body must be filled in first.
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // Each step starts the next only on success; after a failure nothing is pending and run returns.
  stream.async_connect(Loopback(port), [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
      if (wec) return;
      http::async_read(stream, buffer, res, [](beast::error_code, std::size_t) {});
    });
  });
  ioc.run();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace crv::app
