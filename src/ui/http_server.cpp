#include "ui/http_server.h"

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "base/unicode.h"
#include "platform/socket_options.h"

namespace crv::ui {

const ErrorKind kAddressInUse{"address in use"};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

void HttpResponse::Set(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* HttpResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

namespace {

// One connection, served on its own thread with its own I/O context, so that the read-header
// deadline works and a blocking handler holds up nobody else.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<asio::io_context> ioc, tcp::socket socket, HttpHandler handler,
          HttpServer::Options options, std::stop_token stop)
      : ioc_(std::move(ioc)), stream_(std::move(socket)), handler_(std::move(handler)),
        options_(options), stop_(std::move(stop)) {}

  asio::io_context& ioc() { return *ioc_; }

  // Runs the connection to its end on the calling thread.
  void Run() {
    ReadHeader();
    ioc_->run();
  }

  // Closes the connection from any thread.
  void Close() {
    // A weak reference: a handler queued on a context that has already finished must not keep
    // the session (which owns that context) alive.
    asio::post(*ioc_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        beast::error_code ec;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->stream_.socket().close(ec);
      }
    });
  }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->body_limit(options_.body_limit);
    parser_->header_limit(64 * 1024);
    stream_.expires_after(options_.read_header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Fail(ec);
    stream_.expires_never();
    if (parser_->is_done()) return Handle(false);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code e, std::size_t) {
                       if (e == http::error::body_limit) return self->Handle(true);
                       if (e) return self->Fail(e);
                       self->Handle(false);
                     });
  }

  // A request that cannot be read: answer a malformed one with 400, drop the rest.
  void Fail(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
      return CloseNow();
    }
    auto res = std::make_shared<http::response<http::string_body>>(http::status::bad_request, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = "400 Bad Request";
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
      self->CloseNow();
    });
  }

  void Handle(bool too_large) {
    const auto& msg = parser_->get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!too_large) req.body = msg.body();
    req.body_too_large = too_large;
    req.stop = stop_;
    const bool keep_alive = msg.keep_alive() && !too_large;
    const unsigned version = msg.version();

    HttpResponse out;
    handler_(req, out);
    if (out.abandon) return CloseNow();

    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(out.status), version);
    for (const auto& [k, v] : out.headers) res->insert(k, v);
    res->body() = std::move(out.body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
                        if (ec || !keep_alive) return self->CloseNow();
                        self->ReadHeader();
                      });
  }

  void CloseNow() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  std::unique_ptr<asio::io_context> ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpHandler handler_;
  HttpServer::Options options_;
  std::stop_token stop_;
};

}  // namespace

struct HttpServer::Shared {
  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  int port = 0;
  std::stop_source closing;  // requested by Close
  std::mutex mu;
  std::vector<std::weak_ptr<Session>> sessions;  // GUARDED_BY(mu)
  bool closed = false;                           // GUARDED_BY(mu)
  bool serving = false;  // GUARDED_BY(mu): the accept loop runs in Serve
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
  std::function<void()> accept_next;
  accept_next = [&] {
    auto ioc = std::make_unique<asio::io_context>(1);
    auto socket = std::make_shared<tcp::socket>(*ioc);
    auto conn_ioc = std::make_shared<std::unique_ptr<asio::io_context>>(std::move(ioc));
    shared->acceptor.async_accept(*socket, [&, socket, conn_ioc](beast::error_code ec) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !shared->acceptor.is_open()) return;
        // A failed accept (too many open files, a reset) does not end the server.
        accept_next();
        return;
      }
      auto session = std::make_shared<Session>(std::move(*conn_ioc), std::move(*socket), handler,
                                               options, shared->closing.get_token());
      {
        std::lock_guard lock(shared->mu);
        if (shared->closed) return;
        std::erase_if(shared->sessions, [](const auto& w) { return w.expired(); });
        shared->sessions.push_back(session);
      }
      std::thread([session] { session->Run(); }).detach();
      accept_next();
    });
  };
  {
    std::lock_guard lock(shared->mu);
    if (shared->closed) return Fail("http: Server closed");
    shared->serving = true;
  }
  accept_next();
  shared->accept_ioc.run();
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
  }
  shared->closing.request_stop();
  {
    std::lock_guard lock(shared->mu);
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
