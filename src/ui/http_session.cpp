/*
 * Runs one connection as callbacks on its own I/O context: read a header, get an answer from the
 * handler, write it, then read the next header or close. The handler usually runs on a second
 * thread, which posts its body reads and its result back, so parser, buffer and stream are used
 * from the connection's thread alone. Close, from any thread, requests the stop at once and posts
 * the socket's closing.
 */
#include "ui/http_session.h"

#include <exception>
#include <functional>

namespace crv::ui::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::thread Spawn(const HttpServerOptions& options, std::function<void()> fn) {
  return options.spawn ? options.spawn(std::move(fn)) : std::thread(std::move(fn));
}

}  // namespace

// Holds the session weakly because the session's own req_ holds this object through body_state; a
// strong pointer would be a cycle that keeps both alive.
class Session::SocketBody final : public HttpBodySource {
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

Session::Session(std::unique_ptr<Connection> conn, HttpHandler handler, HttpServerOptions options)
    : conn_(std::move(conn)),
      ioc_(*conn_->ioc),
      stream_(std::move(conn_->socket)),
      handler_(std::move(handler)),
      options_(std::move(options)) {}

// Returns once the context has no work left. After an exception the socket is closed and the loop
// runs again, so that the handlers of the cancelled operations still get their turn.
void Session::Run() {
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

void Session::Close() {
  stop_.request_stop();
  // A weak reference: a handler queued on a context that has already finished must not keep
  // the session (which owns that context) alive.
  asio::post(ioc_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CloseNow();
  });
}

// Blocks the handler's thread until the connection's thread fulfils the promise. Called on the
// connection's thread it would wait forever, since that thread is the one that runs the read.
Result<std::string> Session::ReadBodyForHandler(std::size_t limit) {
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto result = done->get_future();
  asio::post(ioc_,
             [self = shared_from_this(), limit, done] { self->StartBodyRead(limit, done); });
  return result.get();
}

void Session::Report(const std::string& what) const {
  if (options_.report) options_.report(what);
}

void Session::ReadHeader() {
  parser_.emplace();
  framing::Prepare(*parser_);
  // buffer_ is not cleared with the rest: it may already hold the start of a pipelined request.
  handled_.reset();
  body_ = BodyStatus::kUnread;
  continue_sent_ = false;
  // The time runs from here, so idle waiting on a kept connection counts too: with the default,
  // 5000 ms without a complete header ends the wait.
  stream_.expires_after(options_.read_header_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->OnHeader(ec);
                          });
}

void Session::OnHeader(beast::error_code ec) {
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
  if (body_ == BodyStatus::kRead && options_.quick && options_.quick(req_)) {
    HttpResponse res;
    framing::Call(handler_, req_, res, options_.report);
    return Handled(std::move(res));
  }
  // With a body still unread, the watch would take body bytes away from the parser; OnBodyRead
  // starts it in that case.
  if (body_ == BodyStatus::kRead) Watch();
  // While a body is unread no operation is pending, and run() would return before the handler's
  // thread has posted anything.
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

void Session::RunHandler() {
  HttpResponse res;
  framing::Call(handler_, req_, res, options_.report);
  asio::post(ioc_, [self = shared_from_this(), res = std::move(res)]() mutable {
    self->Handled(std::move(res));
  });
}

void Session::StartBodyRead(std::size_t limit, BodyPromise done) {
  if (body_ == BodyStatus::kBroken) return done->set_value(Fail(framing::TooLarge()));
  // A declared length over the limit fails before any read; kBroken then fails later reads too and
  // keeps Finish from reusing the connection.
  if (!framing::LimitBody(*parser_, limit)) {
    body_ = BodyStatus::kBroken;
    return done->set_value(Fail(framing::TooLarge()));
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

void Session::ReadBody(BodyPromise done) {
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this(), done](beast::error_code ec, std::size_t) {
                     self->OnBodyRead(ec, done);
                   });
}

void Session::OnBodyRead(beast::error_code ec, const BodyPromise& done) {
  if (ec) {
    body_ = BodyStatus::kBroken;
    // Reached when the size shows only while reading: chunks of 5 and 5 bytes against a limit of 8
    // fail at the second. The client is still there, so no stop is requested.
    if (ec == http::error::body_limit) return done->set_value(Fail(framing::TooLarge()));
    // The client went away or the server closes: the request's waits end too.
    stop_.request_stop();
    return done->set_value(Fail("read request body: " + ec.message()));
  }
  body_ = BodyStatus::kRead;
  done->set_value(std::move(parser_->get().body()));
  // The handler may already be running again, but its result is posted to this thread and so is
  // handled after the watch has begun.
  Watch();
}

void Session::Watch() {
  watching_ = true;
  stream_.async_read_some(buffer_.prepare(kReadPiece),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->OnWatch(ec, n);
                          });
}

void Session::OnWatch(beast::error_code ec, std::size_t n) {
  watching_ = false;
  if (!ec) {
    // These bytes belong to the next request and stay buffered for ReadHeader. No new watch
    // follows, so a later disconnect goes unnoticed until the answer is written.
    buffer_.commit(n);
  } else if (ec != asio::error::operation_aborted) {
    client_gone_ = true;
    stop_.request_stop();
  }
  if (handled_) Finish();
}

void Session::Handled(HttpResponse res) {
  if (handler_thread_.joinable()) handler_thread_.join();  // its last step posted this
  work_.reset();
  if (res.abandon) return CloseNow();
  handled_ = std::move(res);
  // The pending read still writes into buffer_, so the answer waits until OnWatch has seen it end.
  if (watching_) {
    stream_.socket().cancel();  // OnWatch continues
    return;
  }
  Finish();
}

void Session::Finish() {
  bool keep = keep_alive_ && !client_gone_ && !stop_.stop_requested();
  // An unread body must go before the next header is parsed: in "xyzGET /b", the three body bytes
  // would otherwise become part of the request line.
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

void Session::Respond(bool keep) {
  // The bytes live in a member because the write uses them after this function has returned.
  out_ = framing::Encode(*handled_, version_, keep, req_.method == "HEAD");
  asio::async_write(stream_, asio::buffer(out_),
                    [self = shared_from_this(), keep,
                     after = std::move(handled_->after_sent)](beast::error_code ec, std::size_t) {
                      if (after) after();
                      if (ec) return self->CloseNow();
                      if (!keep) return self->Linger();
                      self->ReadHeader();
                    });
}

void Session::Unreadable(beast::error_code ec) {
  if (framing::Gone(ec) || stop_.stop_requested()) return CloseNow();
  version_ = 11;
  // Clears the previous request, as a HEAD left in req_ would strip the body from this 400.
  req_ = HttpRequest{};
  handled_ = framing::PlainAnswer(400, "400 Bad Request");
  Respond(false);
}

// Ends the sending side, then reads away what still arrives. Closing with unread input can reset
// the connection and lose the answer before the client has read it.
void Session::Linger() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return CloseNow();
  linger_until_ = std::chrono::steady_clock::now() + kLinger;
  Discard();
}

void Session::Discard() {
  // The deadline is fixed once in Linger, so a client that keeps sending cannot extend it.
  stream_.expires_at(linger_until_);
  stream_.async_read_some(asio::buffer(scratch_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->CloseNow();
                            self->Discard();
                          });
}

void Session::CloseNow() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.close();
}

}  // namespace crv::ui::detail
