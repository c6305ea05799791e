#include "http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace crv::devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// A body the handler did not want is read and thrown away up to this size so that the
// connection can go on; a larger one closes the connection instead.
constexpr std::uint64_t kDrainLimit = 64ull << 20;
constexpr std::size_t kStreamBuffer = 1 << 20;

using HeaderParser = http::request_parser<http::empty_body>;

// Keeps a transfer to a given rate (a slow line, for tests): Moved(n) sleeps until the bytes
// so far and these n are due; a sender calls it before writing a piece, a reader after reading
// one, so that neither side sees the transfer end sooner than the rate allows. Pieces of
// Piece() bytes keep each pause within 100 ms, so a stopping server is never held up for long.
class Pacer {
 public:
  explicit Pacer(std::uint64_t bytes_per_second)
      : rate_(bytes_per_second), start_(std::chrono::steady_clock::now()) {}
  std::size_t Piece() const {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate_ / 10, 1, 64 * 1024));
  }
  void Moved(std::uint64_t n) {
    moved_ += n;
    std::this_thread::sleep_until(start_ + std::chrono::microseconds(moved_ * 1'000'000 / rate_));
  }

 private:
  std::uint64_t rate_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t moved_ = 0;
};

class ConnectionBody : public BodyReader {
 public:
  ConnectionBody(tcp::socket& socket, beast::flat_buffer& buffer, HeaderParser& header,
                 bool expects_continue)
      : socket_(socket),
        buffer_(buffer),
        header_(header),
        expects_continue_(expects_continue),
        finished_(header.is_done()) {}

  void Pace(std::uint64_t bytes_per_second) override { pace_ = bytes_per_second; }

  std::expected<std::string, BodyError> ReadAll(std::uint64_t limit) override {
    if (TooLong(limit)) return std::unexpected(BodyError::kTooLarge);
    if (!Begin()) return std::unexpected(BodyError::kBroken);
    if (finished_) return std::string();
    if (pace_ > 0) {
      std::string out;
      auto read = ReadPaced(limit, [&](std::string_view piece) {
        out.append(piece);
        return true;
      });
      if (!read) return std::unexpected(read.error());
      return out;
    }
    http::request_parser<http::string_body> parser{std::move(header_)};
    parser.body_limit(limit);
    beast::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (auto failure = Failed(ec)) return std::unexpected(*failure);
    finished_ = true;
    return std::move(parser.get().body());
  }

  std::expected<std::uint64_t, BodyError> ReadToFile(const std::filesystem::path& file,
                                                     std::uint64_t limit) override {
    if (TooLong(limit)) return std::unexpected(BodyError::kTooLarge);
    if (!Begin()) return std::unexpected(BodyError::kBroken);
    beast::error_code ec;
    if (finished_) {
      // Still create the (empty) file: an empty body is a valid upload.
      beast::file f;
      f.open(file.c_str(), beast::file_mode::write, ec);
      if (ec) return std::unexpected(BodyError::kBroken);
      return 0;
    }
    if (pace_ > 0) {
      beast::file f;
      f.open(file.c_str(), beast::file_mode::write, ec);
      if (ec) {
        must_close_ = true;
        return std::unexpected(BodyError::kBroken);
      }
      auto read = ReadPaced(limit, [&](std::string_view piece) {
        f.write(piece.data(), piece.size(), ec);
        return !ec;
      });
      f.close(ec);
      if (read && ec) return std::unexpected(BodyError::kBroken);
      return read;
    }
    http::request_parser<http::file_body> parser{std::move(header_)};
    parser.body_limit(limit);
    parser.get().body().open(file.c_str(), beast::file_mode::write, ec);
    if (ec) {
      must_close_ = true;
      return std::unexpected(BodyError::kBroken);
    }
    http::read(socket_, buffer_, parser, ec);
    parser.get().body().file().close(ec);
    if (auto failure = Failed(ec)) return std::unexpected(*failure);
    finished_ = true;
    std::error_code size_ec;
    auto size = std::filesystem::file_size(file, size_ec);
    if (size_ec) return std::unexpected(BodyError::kBroken);
    return size;
  }

  // Reads and discards a body nobody asked for. False when the connection cannot go on.
  bool Drain() {
    if (used_ || finished_) return !dead_ && !must_close_;
    if (expects_continue_) return false;  // the client waits for a go-ahead it will not get
    if (TooLong(kDrainLimit)) return false;
    used_ = true;
    http::request_parser<http::buffer_body> parser{std::move(header_)};
    parser.body_limit(kDrainLimit);
    std::array<char, 64 * 1024> scratch;
    beast::error_code ec;
    while (!parser.is_done()) {
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      http::read(socket_, buffer_, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        dead_ = true;
        return false;
      }
    }
    finished_ = true;
    return true;
  }

  bool dead() const { return dead_; }
  bool must_close() const { return must_close_; }

 private:
  // The header parser takes any length; a declared length is held against each reader's own
  // limit here, before anything is read (chunked bodies are limited while they arrive).
  bool TooLong(std::uint64_t limit) {
    auto declared = header_.content_length();
    if (!declared || *declared <= limit) return false;
    used_ = true;
    must_close_ = true;  // the body stays unread on the wire
    return true;
  }

  // Reads the rest of the body at the paced rate, handing each piece to `out` (false: stop,
  // the connection cannot go on). Returns the body's length.
  template <class Out>
  std::expected<std::uint64_t, BodyError> ReadPaced(std::uint64_t limit, Out out) {
    http::request_parser<http::buffer_body> parser{std::move(header_)};
    parser.body_limit(limit);
    Pacer pacer(pace_);
    std::vector<char> scratch(pacer.Piece());
    std::uint64_t total = 0;
    while (!parser.is_done()) {
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      beast::error_code ec;
      http::read(socket_, buffer_, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (auto failure = Failed(ec)) return std::unexpected(*failure);
      const std::size_t got = scratch.size() - parser.get().body().size;
      if (!out(std::string_view(scratch.data(), got))) {
        must_close_ = true;
        return std::unexpected(BodyError::kBroken);
      }
      total += got;
      pacer.Moved(got);
    }
    finished_ = true;
    return total;
  }

  bool Begin() {
    if (used_) return false;
    used_ = true;
    if (expects_continue_ && !finished_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec;
      asio::write(socket_, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) {
        dead_ = true;
        return false;
      }
    }
    return true;
  }

  std::optional<BodyError> Failed(beast::error_code ec) {
    if (!ec) return std::nullopt;
    if (ec == http::error::body_limit) {
      must_close_ = true;  // the rest of the body is still on the wire
      return BodyError::kTooLarge;
    }
    dead_ = true;
    return BodyError::kBroken;
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  HeaderParser& header_;
  bool expects_continue_;
  bool finished_;
  bool used_ = false;
  bool dead_ = false;
  bool must_close_ = false;
  std::uint64_t pace_ = 0;  // bytes per second; 0: as fast as it comes
};

bool HasNoBody(const Request& req, unsigned status) {
  return req.method == http::verb::head || status == 204 || status == 304 ||
         (status >= 100 && status < 200);
}

std::string HeadText(const Response& res, bool keep_alive) {
  std::string reason(http::obsolete_reason(http::int_to_status(res.status)));
  if (reason.starts_with('<')) reason.clear();  // Beast's placeholder for unknown codes
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason + "\r\n";
  head += "Server: crv-devservice\r\n";
  for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
  // HEAD announces the length it would send; 1xx, 204 and 304 carry no length at all.
  if (res.status >= 200 && res.status != 204 && res.status != 304) {
    head += "Content-Length: " + std::to_string(res.BodyLength()) + "\r\n";
  }
  head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// Writes the answer; false when the connection must end (write failure or a cut body).
bool WriteResponse(tcp::socket& socket, const Request& req, Response res, bool keep_alive) {
  const bool no_body = HasNoBody(req, res.status);
  int fd = -1;
  if (res.file && !no_body) {
    fd = ::open(res.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      res = ErrorResponse(500, "cannot open " + res.file->path.filename().string());
    }
  }
  const std::uint64_t length = res.BodyLength();
  const std::uint64_t to_send = no_body ? 0 : std::min(length, res.cut_after.value_or(length));
  const bool cut = !no_body && to_send < length;
  if (cut) keep_alive = false;
  const std::string head = HeadText(res, keep_alive);
  beast::error_code ec;

  if (fd < 0) {
    std::string_view body(res.body.data(), static_cast<std::size_t>(to_send));
    std::string corrupted;
    if (res.corrupt && !body.empty()) {
      corrupted = body;
      corrupted[0] = static_cast<char>(~corrupted[0]);
      body = corrupted;
    }
    if (res.pace == 0) {
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
      asio::write(socket, buffers, ec);
      return !ec && !cut;
    }
    asio::write(socket, asio::buffer(head), ec);
    Pacer pacer(res.pace);
    while (!ec && !body.empty()) {
      const std::string_view piece = body.substr(0, pacer.Piece());
      pacer.Moved(piece.size());
      asio::write(socket, asio::buffer(piece.data(), piece.size()), ec);
      body.remove_prefix(piece.size());
    }
    return !ec && !cut;
  }

  asio::write(socket, asio::buffer(head), ec);
  std::optional<Pacer> pacer;
  if (res.pace > 0) pacer.emplace(res.pace);
  std::vector<char> buffer(pacer ? pacer->Piece() : kStreamBuffer);
  std::uint64_t offset = res.file->offset;
  std::uint64_t remaining = to_send;
  bool first = true;
  while (!ec && remaining > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got <= 0) break;  // the file shrank or failed: the short body tells the client
    if (first && res.corrupt) buffer[0] = static_cast<char>(~buffer[0]);
    first = false;
    if (pacer) pacer->Moved(static_cast<std::uint64_t>(got));
    asio::write(socket, asio::buffer(buffer.data(), static_cast<std::size_t>(got)), ec);
    offset += static_cast<std::uint64_t>(got);
    remaining -= static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return !ec && remaining == 0 && !cut;
}

void SplitTarget(Request& req) {
  std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

}  // namespace

struct HttpServer::Impl {
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread io_thread;
  Handler handler;
  std::uint16_t port = 0;

  std::mutex mu;  // guards the fields below
  bool stopping = false;
  std::set<int> open_fds;
  std::list<Worker> workers;

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) Launch(std::move(socket));
      Accept();
    });
  }

  void Launch(tcp::socket socket) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    int fd = socket.native_handle();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu);
    ReapLocked();
    if (stopping) return;  // the socket closes as it goes out of scope
    open_fds.insert(fd);
    workers.push_back(Worker{std::thread([this, done, s = std::move(socket)]() mutable {
                                 Serve(s);
                                 Forget(s);
                                 done->store(true);
                               }),
                             done});
  }

  // Joins the threads of connections that have ended. Caller holds `mu`.
  void ReapLocked() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Forget(tcp::socket& socket) {
    {
      // Out of the set before the descriptor is released, so Stop never touches a reused one.
      std::lock_guard lock(mu);
      open_fds.erase(socket.native_handle());
    }
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void Serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      HeaderParser header;
      header.header_limit(kHeaderLimit);
      // Not boost::none: Beast 1.74 compares a declared length against an empty limit as
      // "larger". Each body reader applies its own limit instead.
      header.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      http::read_header(socket, buffer, header, ec);
      if (ec) {
        if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
          Request none;
          WriteResponse(socket, none, ErrorResponse(400, "malformed request"), false);
        }
        return;
      }
      const auto& head = header.get();
      Request req;
      req.method = head.method();
      req.method_text = std::string(head.method_string());
      req.target = std::string(head.target());
      SplitTarget(req);
      req.headers = static_cast<const http::fields&>(head);
      bool keep_alive = head.keep_alive();
      bool expects_continue = beast::iequals(head[http::field::expect], "100-continue");

      ConnectionBody body(socket, buffer, header, expects_continue);
      Response res;
      try {
        res = handler(req, body);
      } catch (const std::exception& e) {
        // Handlers answer failures as values; this only keeps a bug from ending the process.
        res = ErrorResponse(500, std::string("internal error: ") + e.what());
      }
      if (body.dead()) return;
      if (!body.Drain()) keep_alive = false;
      if (body.dead()) return;
      if (res.close) keep_alive = false;
      if (!WriteResponse(socket, req, std::move(res), keep_alive) || !keep_alive) return;
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::Start(const std::string& host,
                                                                          std::uint16_t port,
                                                                          Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected("bad listen address " + host + ": " + ec.message());
  tcp::endpoint endpoint(address, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                           ec.message());
  }
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->Accept();
  Impl* raw = impl.get();
  impl->io_thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  asio::post(impl_->ioc, [raw = impl_.get()] {
    beast::error_code ec;
    raw->acceptor.close(ec);
  });
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
  std::list<Impl::Worker> workers;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.thread.join();
}

}  // namespace crv::devservice
