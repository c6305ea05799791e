// A request stopped at each step of the transport: the caller gets "cancelled" at once, the
// transport lets go of the request cleanly, and the client serves the next request. The stop
// comes from the transport's step hook, just before the step starts, and the step then runs
// only after the caller has left: the moment at which a transport that closes a handle from
// the caller's thread would have the step use a closed handle. In the Windows build, the hook
// also opens a handle of its own at that moment: a closed handle's value is given to the next
// handle made, so a step that used a closed handle would act on one of these other requests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "testing/http_fixture.h"
#include "testing/kept_answer.h"
#include "testing/wait_until.h"

#ifdef _WIN32
#include <windows.h>
// <winhttp.h> needs the types of <windows.h>.
#include <winhttp.h>
#endif

namespace crv::platform {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::HttpFixture;
using testing::KeptAnswer;
using testing::RawReply;
using testing::RawRequest;

#ifdef _WIN32
// Requests of the test's own, made and never sent. The handle a transport closes is the first
// free one, and the next handle made takes its value: with a few of them made at once, one
// takes the value of a handle the transport closed.
class Bystanders {
 public:
  explicit Bystanders(int port) {
    session_ = ::WinHttpOpen(L"bystander", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
    connection_ = ::WinHttpConnect(session_, L"127.0.0.1", static_cast<INTERNET_PORT>(port), 0);
  }
  ~Bystanders() {
    for (HINTERNET h : requests_) ::WinHttpCloseHandle(h);
    ::WinHttpCloseHandle(connection_);
    ::WinHttpCloseHandle(session_);
  }
  Bystanders(const Bystanders&) = delete;
  Bystanders& operator=(const Bystanders&) = delete;

  void Make(int n) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      HINTERNET r = ::WinHttpOpenRequest(connection_, L"GET", L"/bystander", nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
      if (r != nullptr) requests_.push_back(r);
    }
  }

 private:
  HINTERNET session_ = nullptr, connection_ = nullptr;
  std::mutex mu_;
  std::vector<HINTERNET> requests_;
};
constexpr const char* kSteps[] = {"send", "write", "receive", "available", "read"};
#else
constexpr const char* kSteps[] = {"send"};
#endif

TEST(HttpCancelTest, AStopAtEachStepCancelsAndTheClientGoesOn) {
  const std::string body(300 * 1024, 'b');  // more than one piece each way
  HttpFixture server([&](const RawRequest& req) {
    if (req.target == "/bystander") return RawReply{HttpAnswer(200, "OK", "bystander")};
    return RawReply{HttpAnswer(200, "OK", body)};
  });

  for (const char* step : kSteps) {
    SCOPED_TRACE(step);
    std::stop_source stop;
    std::atomic<bool> caller_left{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> closed{false};
    const auto caller = std::this_thread::get_id();
#ifdef _WIN32
    Bystanders bystanders(server.port());
#endif
    auto http = NewHttpClient(60s, 60s, [&](std::string_view at) {
      if (at == "closed") closed = true;
      if (at != step || stopped.exchange(true)) return;
      stop.request_stop();
      // On a thread of the transport's own, the step goes on only once the caller has left.
      if (std::this_thread::get_id() == caller) return;
      EXPECT_TRUE(testing::WaitUntil([&] { return caller_left.load(); }, 30s))
          << "the caller did not leave while the step waited";
#ifdef _WIN32
      bystanders.Make(16);
#endif
    });

    HttpRequest req{"POST", server.url() + "/upload", {{"X-Step", step}}, body};
    KeptAnswer sink;
    auto head = http->Send(req, sink, stop.get_token());
    caller_left = true;
    ASSERT_FALSE(head) << "the request was not stopped";
    EXPECT_TRUE(head.error().Is(kCancelled)) << head.error().text();
    EXPECT_EQ(head.error().text(), "POST " + server.url() + "/upload: cancelled");
    EXPECT_TRUE(stopped.load()) << "the step was never reached";
#ifdef _WIN32
    EXPECT_TRUE(testing::WaitUntil([&] { return closed.load(); }))
        << "the transport did not let go of the request";
#endif

    // The same client, the next request: whole.
    KeptAnswer next;
    auto again = http->Send({"GET", server.url() + "/next", {}, {}}, next, std::stop_token());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(next.body, body);
  }
  for (const RawRequest& r : server.requests()) {
    EXPECT_NE(r.target, "/bystander") << "a step used a handle that had been closed";
  }
}

}  // namespace
}  // namespace crv::platform
