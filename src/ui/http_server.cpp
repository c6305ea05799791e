#include "ui/http_server.h"

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <exception>
#include <mutex>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/socket_options.h"
#include "ui/http_session.h"

namespace crv::ui {

const ErrorKind kAddressInUse{"address in use"};

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using detail::Connection;
using detail::Session;

struct HttpServer::Shared {
  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  int port = 0;
  std::mutex mu;
  std::vector<std::weak_ptr<Session>> sessions CRV_GUARDED_BY(mu);
  bool closed CRV_GUARDED_BY(mu) = false;
  bool serving CRV_GUARDED_BY(mu) = false;  // the accept loop runs in Serve
};

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, int port) {
  auto shared = std::make_shared<Shared>();
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return Fail("listen tcp " + host + ": " + ec.message());
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  const std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  auto failed = [&](const char* what) {
    const bool in_use = ec == asio::error::address_in_use;
    return Fail(in_use ? Error(kAddressInUse, where + what + ": " + ec.message(), ec.value())
                       : Error(kSystem, where + what + ": " + ec.message(), ec.value()));
  };
  shared->acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  if (platform::ReuseAddressForListeners()) {
    shared->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return failed("setsockopt");
  }
  shared->acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  shared->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  shared->port = shared->acceptor.local_endpoint().port();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(shared)));
}

HttpServer::~HttpServer() { Close(); }

int HttpServer::port() const { return shared_->port; }

Result<> HttpServer::Serve(HttpHandler handler, Options options) {
  auto shared = shared_;
  // Every connection's thread; joined before Serve returns.
  TaskSet connections(options.spawn);
  auto report = [&](const std::string& what) {
    if (options.report) options.report(what);
  };

  std::function<void()> accept_next;
  // One accepted connection: its session goes on a thread of its own. Nothing here may end
  // the accept loop: a connection that gets no thread is closed and the loop goes on.
  auto start_session = [&](std::unique_ptr<Connection> conn) {
    auto session = std::make_shared<Session>(std::move(conn), handler, options);
    {
      std::lock_guard lock(shared->mu);
      if (shared->closed) return;
      std::erase_if(shared->sessions, [](const auto& w) { return w.expired(); });
      shared->sessions.push_back(session);
    }
    if (auto started = connections.Start([session] { session->Run(); }); !started) {
      report("no thread for a connection: " + started.error().text());
    }
  };
  accept_next = [&] {
    auto conn = std::make_unique<Connection>();
    tcp::socket& socket = conn->socket;
    shared->acceptor.async_accept(
        socket, [&, conn = std::move(conn)](beast::error_code ec) mutable {
          if (ec) {
            if (ec == asio::error::operation_aborted || !shared->acceptor.is_open()) return;
            // A failed accept (too many open files, a reset) does not end the server.
            accept_next();
            return;
          }
          accept_next();
          try {
            start_session(std::move(conn));
          } catch (const std::exception& e) {
            report(std::string("connection dropped: ") + e.what());
          }
        });
  };
  {
    std::lock_guard lock(shared->mu);
    if (shared->closed) return Fail("http: Server closed");
    shared->serving = true;
  }
  for (;;) {
    try {
      accept_next();
      shared->accept_ioc.run();
      break;
    } catch (const std::exception& e) {
      // Memory ran out while accepting: start over unless the server is closing.
      report(std::string("accept loop: ") + e.what());
      std::lock_guard lock(shared->mu);
      if (shared->closed) break;
      shared->accept_ioc.restart();
    }
  }
  connections.JoinAll();
  return Fail("http: Server closed");
}

void HttpServer::Close() {
  auto shared = shared_;
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(shared->mu);
    if (shared->closed) return;
    shared->closed = true;
    for (const auto& w : shared->sessions) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
    shared->sessions.clear();
    if (shared->serving) {
      // The accept loop owns the acceptor; close it on that loop's thread. A weak reference
      // keeps the queued handler from holding the shared state alive.
      asio::post(shared->accept_ioc, [weak = std::weak_ptr<Shared>(shared)] {
        if (auto s = weak.lock()) {
          beast::error_code ec;
          s->acceptor.close(ec);
        }
      });
    } else {
      beast::error_code ec;
      shared->acceptor.close(ec);
    }
  }
  for (auto& s : open) s->Close();
}

}  // namespace crv::ui
