/*
 * Runs the client from NewHttpClient against small servers inside the test process. A test gives
 * its HttpFixture a handler that makes the raw reply, sends a request through Client(), then
 * compares the returned result, what the sink was handed and, where it matters, what the server
 * recorded. Replies sent in small pieces with pauses between them make an answer slow or stalled,
 * so that stop tokens and time limits have something to cut short. Those tests depend on real time
 * and leave wide margins between the expected moment and the one they reject.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/http_fixture.h"

namespace crv::platform {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::HttpFixture;
using testing::RawReply;
using testing::RawRequest;

// Keeps the whole body and counts the pieces; can stop after `stop_after` bytes.
class Keep final : public HttpBodySink {
 public:
  // The default, npos, is the largest std::size_t, so the comparison in OnBody stays true and the
  // whole body is taken.
  explicit Keep(std::size_t stop_after = std::string::npos) : stop_after_(stop_after) {}
  // Counting the heads shows whether one arrived at all, and whether a redirect's own head leaked
  // through before the final one.
  Result<> OnHead(const HttpHead& h) override {
    ++heads;
    head = h;
    return {};
  }
  Result<bool> OnBody(std::string_view bytes) override {
    EXPECT_EQ(heads, 1) << "the head comes before the body";
    body.append(bytes);
    // False tells the client to stop. The piece that reaches the limit is kept whole, so with a
    // limit of 1000 the body can end up longer than 1000 bytes.
    return body.size() < stop_after_;
  }
  int heads = 0;
  HttpHead head;
  std::string body;

 private:
  std::size_t stop_after_;
};

// The first limit bounds a whole request, the second the time without progress in a bulk transfer.
// A minute for both keeps them out of the way of tests about something else.
std::unique_ptr<HttpClient> Client(std::chrono::milliseconds limit = 60s,
                                   std::chrono::milliseconds stall = 60s) {
  return NewHttpClient(limit, stall);
}

TEST(HttpTest, SendsMethodHeadersAndBodyExactly) {
  HttpFixture server([](const RawRequest&) {
    // One header name twice, in different case: the lookup of "X-ANSWER" below must ignore case
    // and give the first value.
    return RawReply{HttpAnswer(201, "Created", "made", {"X-Answer: a", "x-answer: b"})};
  });
  auto http = Client();
  // The explicit length 11 keeps the NUL and what follows it (5 + 1 + 5); without it the string
  // would end at "chunk". With 3 MiB added, the body also exceeds a single 256 KiB piece of the
  // Windows client, which needs 12 full pieces and one of 11 bytes.
  const std::string body = std::string("chunk\0bytes", 11) + std::string(3 << 20, 'z');
  const struct {
    const char* method;
    // A view, so `body` above has to outlive the loop. No value means a request without a body.
    std::optional<std::string_view> body;
    HttpHeaders headers;
  } cases[] = {
      {"GET", std::nullopt, {{"User-Agent", "crv-agent/1"}, {"Range", "bytes=5-"}}},
      {"POST", std::string_view("{}"), {{"Content-Type", "application/json"}}},
      {"POST", std::nullopt, {}},
      {"PUT", body, {{"Content-Type", "application/octet-stream"}, {"X-Chunk-Total", "3"}}},
      {"DELETE", std::nullopt, {{"Authorization", "Bearer t0k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Keep sink;
    auto head = http->Send({c.method, server.url() + "/a/b?code=x+y%2F", c.headers, c.body}, sink,
                           std::stop_token());
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->status, 201);
    EXPECT_EQ(sink.body, "made");
    EXPECT_EQ(sink.heads, 1);
    ASSERT_NE(FindHeader(head->headers, "X-ANSWER"), nullptr);
    EXPECT_EQ(*FindHeader(head->headers, "X-ANSWER"), "a") << "the first value";

    const RawRequest got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    // The '+' and the "%2F" must arrive as written, neither decoded nor escaped again.
    EXPECT_EQ(got.target, "/a/b?code=x+y%2F");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(got.Header(name), value) << name;
    // The client must not make up a type the caller did not give; libcurl, for one, adds a form
    // type to a POST by default.
    if (!FindHeader(c.headers, "Content-Type")) {
      EXPECT_FALSE(got.HasHeader("Content-Type"));
    }
    // HTTP libraries may add this header by themselves to a large upload such as the PUT here.
    EXPECT_FALSE(got.HasHeader("Expect"));
    EXPECT_FALSE(got.HasHeader("Accept-Encoding"));
    EXPECT_EQ(got.body, c.body.value_or(""));
    // A POST without a body must still say "Content-Length: 0"; for the bodiless GET and DELETE
    // the header is left unchecked.
    if (c.body || std::string_view(c.method) == "POST") {
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.body.value_or("").size()));
    }
  }
}

TEST(HttpTest, StreamsTheBodyAndStopsWhenTheSinkHasEnough) {
  const std::string big(5 << 20, 'b');
  HttpFixture server([&](const RawRequest&) { return RawReply{HttpAnswer(200, "OK", big)}; });
  auto http = Client();
  Keep all;
  ASSERT_TRUE(http->Send({"GET", server.url() + "/", {}, {}}, all, std::stop_token()));
  EXPECT_EQ(all.body, big);

  Keep part(1000);
  auto head = http->Send({"GET", server.url() + "/", {}, {}}, part, std::stop_token());
  ASSERT_TRUE(head) << "stopping early is not a failure";
  EXPECT_GE(part.body.size(), 1000u);
  // Shows that the transfer really was cut, since a client that ignored the sink's false would
  // deliver all 5 MiB.
  EXPECT_LT(part.body.size(), big.size());
}

TEST(HttpTest, SinkFailureEndsTheRequestWithIt) {
  HttpFixture server([](const RawRequest&) { return RawReply{HttpAnswer(200, "OK", "body")}; });
  // Fails at the head, while its OnBody would go on, so the error can only come from OnHead.
  struct Refuse final : HttpBodySink {
    Result<> OnHead(const HttpHead&) override { return Fail("no thanks"); }
    Result<bool> OnBody(std::string_view) override { return true; }
  } refuse;
  auto r = Client()->Send({"GET", server.url() + "/", {}, {}}, refuse, std::stop_token());
  ASSERT_FALSE(r);
  // The sink's own error comes back unchanged, without the "GET url: " that transport failures
  // carry.
  EXPECT_EQ(r.error().text(), "no thanks");
}

TEST(HttpTest, FollowsRedirectsAndGivesTheFinalAnswer) {
  HttpFixture server([](const RawRequest& req) {
    if (req.target == "/old") {
      return RawReply{HttpAnswer(302, "Found", "moved away", {"Location: /new", "X-Hop: 1"})};
    }
    return RawReply{HttpAnswer(200, "OK", "here", {"ETag: \"v2\""})};
  });
  Keep sink;
  auto head = Client()->Send({"GET", server.url() + "/old", {}, {}}, sink, std::stop_token());
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 200);
  // An exact match, so the redirect's own body, "moved away", must not reach the sink.
  EXPECT_EQ(sink.body, "here");
  EXPECT_EQ(FindHeader(head->headers, "X-Hop"), nullptr) << "headers of the final answer only";
  ASSERT_NE(FindHeader(head->headers, "ETag"), nullptr);
  EXPECT_EQ(*FindHeader(head->headers, "ETag"), "\"v2\"");
  EXPECT_EQ(sink.head.status, 200);
}

TEST(HttpTest, TransportFailureNamesTheRequest) {
  int port = 0;
  {
    // The server lives only in this block. Its port number is kept, which gives an address where
    // the connection is expected to fail.
    HttpFixture gone([](const RawRequest&) { return RawReply{}; });
    port = gone.port();
  }
  Keep sink;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = Client()->Send({"GET", url, {}, {}}, sink, std::stop_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("GET " + url + ": ")) << r.error().text();
  EXPECT_FALSE(r.error().Is(kCancelled));
  EXPECT_EQ(sink.heads, 0);
}

TEST(HttpTest, StopTokenAbandonsASlowAnswerQuickly) {
  // 20 KiB sent 100 bytes every 50 ms would take about 10 seconds.
  HttpFixture server([](const RawRequest&) {
    return RawReply{HttpAnswer(200, "OK", std::string(20000, 's')), 50ms, 100};
  });
  auto http = Client();
  // With 0 ms the token is triggered before Send is called; with 600 ms it is triggered in
  // mid-answer, after about 12 of the 200 or so pieces.
  for (const auto when : {0ms, 600ms}) {
    SCOPED_TRACE(when.count());
    std::stop_source stop;
    if (when == 0ms) stop.request_stop();
    // Declared after `stop`, so it is joined at the end of each round before the source it uses
    // goes away. `when` is captured by value.
    std::jthread canceller([&, when] {
      if (when > 0ms) {
        std::this_thread::sleep_for(when);
        stop.request_stop();
      }
    });
    Keep sink;
    const auto start = std::chrono::steady_clock::now();
    auto r = http->Send({"GET", server.url() + "/slow", {}, {}}, sink, stop.get_token());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kCancelled)) << r.error().text();
    EXPECT_LT(took, 5s) << "abandoned long before the answer would end";
    if (when == 0ms) {
      EXPECT_EQ(sink.heads, 0) << "nothing is sent once stopped";
    }
  }
}

TEST(HttpTest, StopTokenAbandonsAStalledAnswerQuickly) {
  // The head arrives, then nothing for 20 seconds.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  // The piece size equals the head's length, so the head goes out whole and the pause falls just
  // before "later", the five bytes it promises.
  HttpFixture server([&](const RawRequest&) { return RawReply{head + "later", 20s, head.size()}; });
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(600ms);
    stop.request_stop();
  });
  Keep sink;
  const auto start = std::chrono::steady_clock::now();
  auto r = Client()->Send({"GET", server.url() + "/stalled", {}, {}}, sink, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCancelled)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpTest, TimeLimitCoversTheWholeAnswer) {
  HttpFixture server([](const RawRequest&) {
    return RawReply{HttpAnswer(200, "OK", std::string(20000, 's')), 50ms, 100};
  });
  Keep sink;
  // In 700 ms about 14 pieces of 100 bytes get out, far from the 20000 bytes of the body.
  auto r = Client(700ms)->Send({"GET", server.url() + "/slow", {}, {}}, sink, std::stop_token());
  ASSERT_FALSE(r);
  // Running out of time must stay distinct from being stopped by the caller.
  EXPECT_FALSE(r.error().Is(kCancelled));
  EXPECT_EQ(sink.heads, 1) << "the answer had started: the limit counts the body too";
  EXPECT_LT(sink.body.size(), 20000u);
}

TEST(HttpTest, BulkTransferHasAStallLimitInsteadOfTheOverallLimit) {
  // About two seconds of an answer that keeps moving, against a 700 ms overall limit.
  HttpFixture slow([](const RawRequest&) {
    return RawReply{HttpAnswer(200, "OK", std::string(4000, 's')), 50ms, 100};
  });
  // The pauses of 50 ms are far below the 1 s stall limit, while the whole answer takes longer
  // than the 700 ms overall limit, so only the choice of limit decides the outcome.
  auto http = Client(700ms, 1s);
  Keep moving;
  HttpRequest bulk{"GET", slow.url() + "/slow", {}, {}, TimeLimit::kStall};
  auto head = http->Send(bulk, moving, std::stop_token());
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(moving.body, std::string(4000, 's'));
  Keep cut;
  // Same client and same server, but without TimeLimit::kStall.
  EXPECT_FALSE(http->Send({"GET", slow.url() + "/slow", {}, {}}, cut, std::stop_token()))
      << "an ordinary request keeps the overall limit";

  // The head arrives, then nothing for 20 seconds; the overall limit is a minute away.
  const std::string stalled_head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  HttpFixture stalled([&](const RawRequest&) {
    return RawReply{stalled_head + "later", 20s, stalled_head.size()};
  });
  Keep sink;
  const std::string url = stalled.url() + "/stalled";
  // The limits are the other way round here: with a minute overall and a pause of 20 seconds, only
  // the 700 ms stall limit can end the request early.
  auto r = Client(60s, 700ms)->Send({"GET", url, {}, {}, TimeLimit::kStall}, sink,
                                    std::stop_token());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(kCancelled));
  EXPECT_TRUE(r.error().text().starts_with("GET " + url + ": ")) << r.error().text();
  EXPECT_EQ(sink.body, "");
}

}  // namespace
}  // namespace crv::platform
