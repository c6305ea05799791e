// A small HTTP/1.1 server for loopback use: one thread per connection with blocking reads and
// writes, keep-alive, "Expect: 100-continue", request bodies read the way each handler asks,
// and file answers streamed with a fixed buffer so that a blob of any size is served with flat
// memory.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "http_types.h"

namespace crv::devservice {

class HttpServer {
 public:
  // Called on the connection's thread for each request. A body the handler did not read is
  // drained (or the connection closed) by the server.
  using Handler = std::function<Response(const Request&, BodyReader&)>;

  // Binds host:port (port 0 picks a free one) and starts accepting.
  static std::expected<std::unique_ptr<HttpServer>, std::string> Start(const std::string& host,
                                                                       std::uint16_t port,
                                                                       Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Stops accepting, cuts every open connection and waits until all connection threads have
  // ended. Safe to call more than once.
  void Stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace crv::devservice
