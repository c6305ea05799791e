#include "ui/http_server.h"

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/unicode.h"
#include "platform/socket_options.h"
#include "ui/http_framing.h"

namespace crv::ui {

const ErrorKind kAddressInUse{"address in use"};
const ErrorKind kBodyTooLarge{"http: request body too large"};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpRequest::BodyState {
  std::unique_ptr<HttpBodySource> source;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  std::optional<Result<std::string>> read;
};

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

void HttpRequest::LimitBody(std::size_t limit) const {
  if (body_state) body_state->limit = limit;
}

Result<std::string> HttpRequest::Body() const {
  if (!body_state) return std::string();
  BodyState& b = *body_state;
  if (!b.read) b.read = b.source ? b.source->ReadAll(b.limit) : Result<std::string>(std::string());
  return *b.read;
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

void WritePlain(HttpResponse& res, int status, const std::string& message) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.body = message + "\n";
}

namespace {

using namespace std::chrono_literals;

// After an answer that closes the connection, what the client still sends is read and thrown
// away for at most this long, so that closing does not reset the connection under an answer
// the client has not read yet.
constexpr auto kLinger = 5s;
// Bytes read at a time while watching for a client that goes away, and while lingering.
constexpr std::size_t kReadPiece = 4096;

Error TooLarge() { return Error(kBodyTooLarge, "http: request body too large"); }

class MemoryBody final : public HttpBodySource {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  Result<std::string> ReadAll(std::size_t limit) override {
    if (body_.size() > limit) return Fail(TooLarge());
    return body_;
  }

 private:
  std::string body_;
};

std::thread Spawn(const HttpServerOptions& options, std::function<void()> fn) {
  return options.spawn ? options.spawn(std::move(fn)) : std::thread(std::move(fn));
}

// The errors that end a connection without an answer: the client left, or the server closed.
bool Gone(beast::error_code ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe;
}

// --- In memory ----------------------------------------------------------------------------------

// A synchronous read stream over fixed bytes, ending with end of file.
class BytesStream {
 public:
  explicit BytesStream(std::string_view bytes) : rest_(bytes) {}
  using executor_type = asio::any_io_executor;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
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
  StreamBody(BytesStream& in, beast::flat_buffer& buffer, framing::Parser& parser, bool& broken)
      : in_(in), buffer_(buffer), parser_(parser), broken_(broken) {}
  Result<std::string> ReadAll(std::size_t limit) override {
    if (!framing::LimitBody(parser_, limit)) {
      broken_ = true;
      return Fail(TooLarge());
    }
    beast::error_code ec;
    http::read(in_, buffer_, parser_, ec);
    if (ec) {
      broken_ = true;
      if (ec == http::error::body_limit) return Fail(TooLarge());
      return Fail("read request body: " + ec.message());
    }
    return std::move(parser_.get().body());
  }

 private:
  BytesStream& in_;
  beast::flat_buffer& buffer_;
  framing::Parser& parser_;
  bool& broken_;
};

// --- On a socket --------------------------------------------------------------------------------

// An accepted connection's socket with the I/O context it belongs to, kept together from the
// accept to the session's end. The context is declared first so that it is destroyed last: a
// socket, even one moved from, reaches into its context when destroyed. A socket that outlived
// its context (the accept's own copy, destroyed after the session had ended on its thread, or
// the one of an accept cancelled at close) left the accept loop hanging under Wine.
struct Connection {
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  tcp::socket socket{*ioc};
};

// One connection. Its own thread runs its I/O context for the connection's life; each request's
// handler runs on a thread of its own, so that the connection's thread can read the body the
// handler asks for and notice a client that goes away meanwhile.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<Connection> conn, HttpHandler handler, HttpServerOptions options)
      : conn_(std::move(conn)),
        ioc_(*conn_->ioc),
        stream_(std::move(conn_->socket)),
        handler_(std::move(handler)),
        options_(std::move(options)) {}

  // Serves the connection to its end on the calling thread.
  void Run() {
    asio::post(ioc_, [self = shared_from_this()] { self->ReadHeader(); });
    for (;;) {
      try {
        ioc_.run();
        break;
      } catch (const std::exception& e) {
        // A failure inside the connection's own work (memory) ends this connection only.
        Report(std::string("connection failed: ") + e.what());
        CloseNow();
        ioc_.restart();
      }
    }
    if (handler_thread_.joinable()) handler_thread_.join();
  }

  // Ends the connection from any thread: stops the request in progress and closes the socket.
  void Close() {
    stop_.request_stop();
    // A weak reference: a handler queued on a context that has already finished must not keep
    // the session (which owns that context) alive.
    asio::post(ioc_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->CloseNow();
    });
  }

  // Reads the body for the handler's thread: the work is done on the connection's thread.
  Result<std::string> ReadBodyForHandler(std::size_t limit) {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto result = done->get_future();
    asio::post(ioc_,
               [self = shared_from_this(), limit, done] { self->StartBodyRead(limit, done); });
    return result.get();
  }

 private:
  using BodyPromise = std::shared_ptr<std::promise<Result<std::string>>>;

  class SocketBody final : public HttpBodySource {
   public:
    explicit SocketBody(std::weak_ptr<Session> session) : session_(std::move(session)) {}
    Result<std::string> ReadAll(std::size_t limit) override {
      auto s = session_.lock();
      if (!s) return Fail("read request body: connection closed");
      return s->ReadBodyForHandler(limit);
    }

   private:
    std::weak_ptr<Session> session_;
  };

  enum class BodyStatus { kUnread, kRead, kBroken };

  void Report(const std::string& what) const {
    if (options_.report) options_.report(what);
  }

  void ReadHeader() {
    parser_.emplace();
    framing::Prepare(*parser_);
    handled_.reset();
    body_ = BodyStatus::kUnread;
    continue_sent_ = false;
    stream_.expires_after(options_.read_header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Unreadable(ec);
    stream_.expires_never();
    if (stop_.stop_requested()) return CloseNow();
    req_ = framing::FromHeader(*parser_);
    req_.stop = stop_.get_token();
    req_.body_state = std::make_shared<HttpRequest::BodyState>();
    req_.body_state->source = std::make_unique<SocketBody>(weak_from_this());
    version_ = parser_->get().version();
    keep_alive_ = parser_->get().keep_alive();
    if (parser_->is_done()) body_ = BodyStatus::kRead;
    if (auto refused = framing::Refusal(req_)) {
      keep_alive_ = false;
      return Handled(std::move(*refused));
    }
    if (body_ == BodyStatus::kRead) Watch();
    work_.emplace(asio::make_work_guard(ioc_));
    try {
      handler_thread_ = Spawn(options_, [self = shared_from_this()] { self->RunHandler(); });
    } catch (const std::exception& e) {
      work_.reset();
      Report(std::string("no thread for a request: ") + e.what());
      keep_alive_ = false;
      Handled(framing::PlainAnswer(503, "server busy"));
    }
  }

  // On the handler's thread.
  void RunHandler() {
    HttpResponse res;
    framing::Call(handler_, req_, res, options_);
    asio::post(ioc_, [self = shared_from_this(), res = std::move(res)]() mutable {
      self->Handled(std::move(res));
    });
  }

  void StartBodyRead(std::size_t limit, BodyPromise done) {
    if (body_ == BodyStatus::kBroken) return done->set_value(Fail(TooLarge()));
    if (!framing::LimitBody(*parser_, limit)) {
      body_ = BodyStatus::kBroken;
      return done->set_value(Fail(TooLarge()));
    }
    if (framing::WantsContinue(*parser_) && !continue_sent_) {
      continue_sent_ = true;
      asio::async_write(stream_, asio::buffer(framing::kContinue),
                        [self = shared_from_this(), done](beast::error_code ec, std::size_t) {
                          if (ec) return self->OnBodyRead(ec, done);
                          self->ReadBody(done);
                        });
      return;
    }
    ReadBody(std::move(done));
  }

  void ReadBody(BodyPromise done) {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this(), done](beast::error_code ec, std::size_t) {
                       self->OnBodyRead(ec, done);
                     });
  }

  void OnBodyRead(beast::error_code ec, const BodyPromise& done) {
    if (ec) {
      body_ = BodyStatus::kBroken;
      if (ec == http::error::body_limit) return done->set_value(Fail(TooLarge()));
      // The client went away or the server closes: the request's waits end too.
      stop_.request_stop();
      return done->set_value(Fail("read request body: " + ec.message()));
    }
    body_ = BodyStatus::kRead;
    done->set_value(std::move(parser_->get().body()));
    Watch();
  }

  // While the handler runs and the body has been read, a read on the connection tells when the
  // client goes away. Bytes that arrive instead (the next request) are kept for it, and the
  // watch ends.
  void Watch() {
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(kReadPiece),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->OnWatch(ec, n);
                            });
  }

  void OnWatch(beast::error_code ec, std::size_t n) {
    watching_ = false;
    if (!ec) {
      buffer_.commit(n);
    } else if (ec != asio::error::operation_aborted) {
      client_gone_ = true;
      stop_.request_stop();
    }
    if (handled_) Finish();
  }

  // The handler's answer, on the connection's thread.
  void Handled(HttpResponse res) {
    if (handler_thread_.joinable()) handler_thread_.join();  // its last step posted this
    work_.reset();
    if (res.abandon) return CloseNow();
    handled_ = std::move(res);
    if (watching_) {
      stream_.socket().cancel();  // OnWatch continues
      return;
    }
    Finish();
  }

  // Answers, first reading away a small unread body so that the connection can stay open.
  void Finish() {
    bool keep = keep_alive_ && !client_gone_ && !stop_.stop_requested();
    if (keep && body_ == BodyStatus::kUnread) {
      // A client that waits for "100 Continue" has not sent its body: nothing to read away.
      if (!framing::WantsContinue(*parser_) && framing::LimitBody(*parser_, framing::kDrainLimit)) {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           self->body_ = ec ? BodyStatus::kBroken : BodyStatus::kRead;
                           self->Respond(!ec);
                         });
        return;
      }
      keep = false;
    }
    Respond(keep && body_ != BodyStatus::kBroken);
  }

  void Respond(bool keep) {
    out_ = framing::Encode(*handled_, version_, keep, req_.method == "HEAD");
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                        if (ec) return self->CloseNow();
                        if (!keep) return self->Linger();
                        self->ReadHeader();
                      });
  }

  // A request that cannot be read: answer a malformed one with 400, drop the rest.
  void Unreadable(beast::error_code ec) {
    if (Gone(ec) || stop_.stop_requested()) return CloseNow();
    version_ = 11;
    req_ = HttpRequest{};
    handled_ = framing::PlainAnswer(400, "400 Bad Request");
    Respond(false);
  }

  // Closes after an answer: sends the end of the stream, then reads and discards what the
  // client still sends until it closes too (or kLinger passes).
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    linger_until_ = std::chrono::steady_clock::now() + kLinger;
    Discard();
  }

  void Discard() {
    stream_.expires_at(linger_until_);
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->CloseNow();
                              self->Discard();
                            });
  }

  void CloseNow() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  // Destroyed last: the stream's socket and the connection's own moved-from one need its context.
  std::unique_ptr<Connection> conn_;
  asio::io_context& ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  HttpHandler handler_;
  HttpServerOptions options_;
  std::stop_source stop_;  // the connection's: every request on it shares it

  // The request in progress; all on the connection's thread except the handler's own reads.
  std::optional<framing::Parser> parser_;
  HttpRequest req_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  BodyStatus body_ = BodyStatus::kUnread;
  bool continue_sent_ = false;
  bool watching_ = false;
  bool client_gone_ = false;
  std::optional<HttpResponse> handled_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread handler_thread_;
  std::string out_;
  std::chrono::steady_clock::time_point linger_until_;
  std::array<char, kReadPiece> scratch_{};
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

std::string ServeBytes(std::string_view input, const HttpHandler& handler,
                       const HttpServerOptions& options) {
  BytesStream in(input);
  beast::flat_buffer buffer;
  std::string out;
  std::stop_source never;
  for (;;) {
    framing::Parser parser;
    framing::Prepare(parser);
    beast::error_code ec;
    http::read_header(in, buffer, parser, ec);
    if (ec) {
      if (!Gone(ec)) out += framing::Encode(framing::PlainAnswer(400, "400 Bad Request"), 11, false, false);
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
    framing::Call(handler, req, res, options);
    if (res.abandon) return out;
    if (keep && !broken && !parser.is_done()) {
      keep = !framing::WantsContinue(parser) && framing::LimitBody(parser, framing::kDrainLimit);
      if (keep) {
        http::read(in, buffer, parser, ec);
        keep = !ec;
      }
    }
    keep = keep && !broken;
    out += framing::Encode(res, version, keep, req.method == "HEAD");
    if (!keep) return out;
  }
}

// --- The server -----------------------------------------------------------------------------------

struct HttpServer::Shared {
  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  int port = 0;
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
