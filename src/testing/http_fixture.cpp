/*
 * Serves canned HTTP answers on loopback with blocking Asio calls. One thread accepts connections
 * and starts a thread for each, which parses a single request, records it, asks the handler for a
 * reply and writes those bytes. The recorded requests and the list of connection threads are
 * shared under mu_, while stopping_ ends both the accept loop and slow replies. Shutdown depends
 * on its order: raise the flag, wake the sleepers, join the acceptor, then join the connections.
 */
#include "testing/http_fixture.h"

#include <boost/asio.hpp>

#include "base/unicode.h"

namespace crv::testing {
namespace asio = boost::asio;
using asio::ip::tcp;

struct HttpFixture::Impl {
  // Must stay declared before the acceptor, which is constructed from it and destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

// Reads one request: the head up to the blank line, then Content-Length bytes of body.
bool ReadRequest(tcp::socket& s, RawRequest& req) {
  std::string data;
  char buf[64 * 1024];
  boost::system::error_code ec;
  std::size_t head_end = std::string::npos;
  // Searches all the bytes gathered so far, so a blank line split between two reads is still
  // found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return false;
    data.append(buf, n);
  }
  // Leaves out the blank line, so the last header line has no line break after it; the search then
  // gives npos and ends the loop below once that line is handled.
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  req.method = std::string(first.substr(0, sp1));
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so 6 characters from index 4 give
  // "/a?b=1".
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  std::size_t length = 0;
  if (req.HasHeader("Content-Length")) length = std::stoull(req.Header("Content-Length"));
  // The read that completed the head may have brought part of the body too; only the remainder is
  // still to be read.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return false;
    req.body.append(buf, n);
  }
  return true;
}

}  // namespace

std::string RawRequest::Header(std::string_view name, std::string_view missing) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return v;
  }
  return std::string(missing);
}

bool RawRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFoldAscii(h.first, name)) return true;
  }
  return false;
}

std::string HttpAnswer(int status, std::string_view reason, std::string_view body,
                       const std::vector<std::string>& headers) {
  // The space after the status stays even when `reason` is empty, as in "HTTP/1.1 200 \r\n".
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

HttpFixture::HttpFixture(Handler handler, int port)
    : handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(at.protocol());
  // A given port may still hold the closed connections of an earlier fixture on it.
  if (port != 0) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  // Read back from the socket, because with port 0 the system chose the number during bind.
  port_ = impl_->acceptor.local_endpoint().port();
  // Started last, since Serve needs a listening acceptor.
  acceptor_ = std::thread([this] { Serve(); });
}

HttpFixture::~HttpFixture() {
  {
    // The flag is atomic, yet it is set under mu_: otherwise a slow reply could test it, miss the
    // notification and then sleep its whole pause.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_.notify_all();
  // Wakes the blocked accept with a connection of our own.
  {
    boost::system::error_code ec;
    asio::io_context io;
    tcp::socket s(io);
    s.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
  }
  // Joined first, so that no new thread can be added to connections_ after the swap below.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  // Joined without holding mu_, because Answer takes that lock to record its request and to pause.
  for (auto& t : threads) t.join();
}

std::string HttpFixture::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RawRequest> HttpFixture::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpFixture::Serve() {
  while (!stopping_) {
    auto socket = std::make_shared<tcp::socket>(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(*socket, ec);
    // Tested again after accept, as the connection may be the destructor's wake-up call, which
    // must not get a thread.
    if (ec || stopping_) break;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, socket] { Answer(socket); });
  }
}

// Takes a void pointer so that the header need not name Asio types; the shared pointer keeps the
// socket alive for the thread.
void HttpFixture::Answer(std::shared_ptr<void> opaque) {
  auto& s = *static_cast<tcp::socket*>(opaque.get());
  RawRequest req;
  if (!ReadRequest(s, req)) return;
  {
    // Recorded before the handler runs, so a client that has its answer finds the request in
    // requests(). The lock is released first, so the handler may call requests() itself.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  const RawReply reply = handler_(req);
  boost::system::error_code ec;
  if (reply.pause.count() == 0 || reply.piece == 0) {
    asio::write(s, asio::buffer(reply.bytes), ec);
  } else {
    // Ten bytes with a piece of 4 go out as 4, 4 and 2, with a pause after each, the last
    // included.
    for (std::size_t at = 0; at < reply.bytes.size() && !stopping_ && !ec; at += reply.piece) {
      const std::size_t n = std::min(reply.piece, reply.bytes.size() - at);
      asio::write(s, asio::buffer(reply.bytes.data() + at, n), ec);
      std::unique_lock lock(mu_);
      stop_.wait_for(lock, reply.pause, [this] { return stopping_.load(); });
    }
  }
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

}  // namespace crv::testing
