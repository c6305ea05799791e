#pragma once

// One connection of the socket server, from its accept to its end. Internal to the http_*.cpp
// files; it includes Beast.

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "ui/http_framing.h"
#include "ui/http_server.h"
#include "ui/http_types.h"

namespace crv::ui::detail {

// An accepted connection's socket with the I/O context it belongs to, kept together from the
// accept to the session's end. The context is declared first so that it is destroyed last: a
// socket, even one moved from, reaches into its context when destroyed. A socket that outlived
// its context (the accept's own copy, destroyed after the session had ended on its thread, or
// the one of an accept cancelled at close) left the accept loop hanging under Wine.
struct Connection {
  std::unique_ptr<boost::asio::io_context> ioc = std::make_unique<boost::asio::io_context>(1);
  boost::asio::ip::tcp::socket socket{*ioc};
};

// One connection. Its own thread runs its I/O context for the connection's life; each request's
// handler runs on a thread of its own, so that the connection's thread can read the body the
// handler asks for and notice a client that goes away meanwhile.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<Connection> conn, HttpHandler handler, HttpServerOptions options);

  // Serves the connection to its end on the calling thread.
  void Run();

  // Ends the connection from any thread: stops the request in progress and closes the socket.
  void Close();

  // Reads the body for the handler's thread: the work is done on the connection's thread.
  Result<std::string> ReadBodyForHandler(std::size_t limit);

 private:
  using BodyPromise = std::shared_ptr<std::promise<Result<std::string>>>;
  class SocketBody;
  enum class BodyStatus { kUnread, kRead, kBroken };

  // After an answer that closes the connection, what the client still sends is read and thrown
  // away for at most this long, so that closing does not reset the connection under an answer
  // the client has not read yet.
  static constexpr std::chrono::seconds kLinger{5};
  // Bytes read at a time while watching for a client that goes away, and while lingering.
  static constexpr std::size_t kReadPiece = 4096;

  void Report(const std::string& what) const;

  void ReadHeader();
  void OnHeader(boost::beast::error_code ec);
  // On the handler's thread.
  void RunHandler();
  void StartBodyRead(std::size_t limit, BodyPromise done);
  void ReadBody(BodyPromise done);
  void OnBodyRead(boost::beast::error_code ec, const BodyPromise& done);

  // While the handler runs and the body has been read, a read on the connection tells when the
  // client goes away. Bytes that arrive instead (the next request) are kept for it, and the
  // watch ends.
  void Watch();
  void OnWatch(boost::beast::error_code ec, std::size_t n);

  // The handler's answer, on the connection's thread.
  void Handled(HttpResponse res);
  // Answers, first reading away a small unread body so that the connection can stay open.
  void Finish();
  void Respond(bool keep);
  // A request that cannot be read: answer a malformed one with 400, drop the rest.
  void Unreadable(boost::beast::error_code ec);

  // Closes after an answer: sends the end of the stream, then reads and discards what the
  // client still sends until it closes too (or kLinger passes).
  void Linger();
  void Discard();
  void CloseNow();

  // Destroyed last: the stream's socket and the connection's own moved-from one need its context.
  std::unique_ptr<Connection> conn_;
  boost::asio::io_context& ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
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
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread handler_thread_;
  std::string out_;
  std::chrono::steady_clock::time_point linger_until_;
  std::array<char, kReadPiece> scratch_{};
};

}  // namespace crv::ui::detail
