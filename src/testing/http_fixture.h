#pragma once

// A tiny HTTP server on 127.0.0.1 for tests that need an answer the development service would
// never give: exact byte counts, odd headers, a status without a reason phrase, a body cut off
// or sent slowly. Each connection is read as one request and answered with the raw bytes the
// test's handler returns; then the connection is closed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace crv::testing {

// One request as the fixture read it.
struct RawRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // read by Content-Length

  // The first value of a header, name in any letter case; `missing` when absent.
  std::string Header(std::string_view name, std::string_view missing = "<absent>") const;
  bool HasHeader(std::string_view name) const;
};

// What to send back.
struct RawReply {
  std::string bytes;  // status line, headers and body, exactly as sent
  // When set, the bytes go out `piece` at a time with this pause between pieces (a slow
  // server); sending stops early when the client goes away or the fixture stops.
  std::chrono::milliseconds pause{0};
  std::size_t piece = 0;
};

// A complete answer with the reason phrase `reason` (may be empty), a Content-Length and the
// extra header lines given ("Name: value").
std::string HttpAnswer(int status, std::string_view reason, std::string_view body,
                       const std::vector<std::string>& headers = {});

class HttpFixture {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;

  // Starts serving on 127.0.0.1:port, or on a free loopback port when port is 0 (a given port is
  // for a test whose peers were told it beforehand, in a network of its own). The handler runs
  // on the fixture's threads.
  explicit HttpFixture(Handler handler, int port = 0);
  // Stops accepting, ends slow replies and waits for the connection threads.
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  int port() const { return port_; }
  // The requests received so far, oldest first.
  std::vector<RawRequest> requests() const;

 private:
  struct Impl;
  void Serve();
  void Answer(std::shared_ptr<void> socket);

  Handler handler_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stop_;  // wakes the pauses of slow replies when the fixture stops
  std::vector<RawRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace crv::testing
