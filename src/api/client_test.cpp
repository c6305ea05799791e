// The client's requests and answer reading, byte for byte, against a hand-made server.

#include "api/client.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "base/version.h"
#include "testing/http_fixture.h"

namespace crv::api {
namespace {

using testing::HttpAnswer;
using testing::HttpFixture;
using testing::RawReply;
using testing::RawRequest;

// A server that answers every request with one canned answer, and a client for it.
class ClientTest : public ::testing::Test {
 protected:
  // The handler copies reply_ under the same mutex, so a test can swap the canned answer between
  // calls without the server reading a half-moved string. The new answer stays in force for every
  // later request until the next swap.
  void Answer(std::string raw) {
    std::lock_guard lock(mu_);
    reply_ = std::move(raw);
  }
  // headers is taken by value because the Content-Type line is appended to it before the answer is
  // built. The reason phrase comes from the status, so tests that need a different phrase on the
  // wire call Answer directly.
  void AnswerJson(int status, std::string_view body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    Answer(HttpAnswer(status, std::string(ReasonPhrase(status)), body, headers));
  }
  // Works on a copy of the recorded requests. A function that returns a value cannot use ASSERT,
  // and EXPECT lets execution go on, so an empty list yields a blank RawRequest instead of calling
  // back() on nothing.
  RawRequest Last() const {
    auto all = server_.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? RawRequest{} : all.back();
  }
  std::size_t Count() const { return server_.requests().size(); }

  // Member order matters from here on: the server's handler uses mu_ and reply_, and the client
  // uses token_ and the server's address. Declaring them in this order builds each before its user
  // and destroys it after.
  std::mutex mu_;
  // The default answer is a 200 with an empty body, which every call accepts. Tests that only look
  // at the request can therefore skip setting an answer.
  std::string reply_ = HttpAnswer(200, "OK", "");
  std::string token_ = "tok-1";
  HttpFixture server_{[this](const RawRequest&) {
    std::lock_guard lock(mu_);
    return RawReply{reply_};
  }};
  // The three extra slashes are there for BaseLosesEveryTrailingSlash, and every other test runs
  // with them too. The token comes through a lambda that reads token_ when called, so a test can
  // change the token after the client exists.
  std::unique_ptr<Client> client_ = Client::New(
      server_.url() + "///", [this] { return token_; }, kVersion, platform::RealFileSystem());
  // A default-constructed stop token has no stop state, so calls given this one can never be
  // cancelled.
  std::stop_token none_;
};

// Checks both the stored base and a target that reached the server, since a leftover slash would
// show up as "//api/v1/..." in the request line.
TEST_F(ClientTest, BaseLosesEveryTrailingSlash) {
  EXPECT_EQ(client_->Base, server_.url());
  EXPECT_EQ(client_->Version, "0.1.11");
  ASSERT_TRUE(client_->ReportDownload(none_, 1, 2, 3));
  EXPECT_EQ(Last().target, "/api/v1/agent/downloads");
}

// One row per call, checked against the exact method, target, headers and body. Bodies are
// compared as strings, not as parsed JSON, so key order and spacing are part of what is fixed
// here: reordering fields in an encoder fails the row.
TEST_F(ClientTest, EveryCallSendsItsRequest) {
  using Call = std::function<bool(const Client&)>;
  // The calls return results of different types, so a generic lambda reduces each to whether it
  // succeeded. For LinkPoll that means the request worked, not that a device is linked.
  auto ok = [](const auto& r) { return r.has_value(); };
  const std::string hash(64, 'a');
  const struct {
    const char* name;
    Call call;
    const char* method;
    std::string target;
    // False only for the two link calls, which must go out without an Authorization header; every
    // other row expects the bearer token.
    bool token;
    const char* body;  // compact JSON sent, nullptr for none
  } cases[] = {
      {"LinkStart", [&](const Client& c) { return ok(c.LinkStart(none_, "Hangar PC", hash)); },
       "POST", "/api/v1/agent/link/start", false,
       R"({"device_name":"Hangar PC","token_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"},
      {"LinkPoll", [&](const Client& c) { return ok(c.LinkPoll(none_, "K7M-2QX")); }, "GET",
       "/api/v1/agent/link/poll?code=K7M-2QX", false, nullptr},
      {"Hello",
       [&](const Client& c) {
         // The caller passes only the folder names; agent_version in the expected body comes from
         // the version the client was built with. Without folders the list is sent as [], not left
         // out and not null.
         return ok(c.Hello(none_, {"DCS", "DCS.openbeta"}));
       },
       "POST", "/api/v1/agent/hello", true,
       R"({"agent_version":"0.1.11","dcs_variants":["DCS","DCS.openbeta"]})"},
      {"Hello without folders", [&](const Client& c) { return ok(c.Hello(none_, {})); }, "POST",
       "/api/v1/agent/hello", true, R"({"agent_version":"0.1.11","dcs_variants":[]})"},
      {"Sync", [&](const Client& c) { return ok(c.Sync(none_, "")); }, "GET", "/api/v1/agent/sync",
       true, nullptr},
      {"VersionFiles", [&](const Client& c) { return ok(c.VersionFiles(none_, 42)); }, "GET",
       "/api/v1/agent/versions/42/files", true, nullptr},
      {"ReportState",
       [&](const Client& c) {
         // An item without an installed version must be written as an explicit null, so the key is
         // present in every item.
         return ok(c.ReportState(none_, 7, {{11, 5, "installed"}, {12, std::nullopt, "pending"}}));
       },
       "POST", "/api/v1/agent/state", true,
       R"({"pool_id":7,"items":[{"livery_id":11,"installed_version_id":5,"state":"installed"},)"
       R"({"livery_id":12,"installed_version_id":null,"state":"pending"}]})"},
      {"ReportState empty", [&](const Client& c) { return ok(c.ReportState(none_, 7, {})); },
       "POST", "/api/v1/agent/state", true, R"({"pool_id":7,"items":[]})"},
      {"ReportDownload", [&](const Client& c) { return ok(c.ReportDownload(none_, 11, 5, 1234)); },
       "POST", "/api/v1/agent/downloads", true, R"({"livery_id":11,"version_id":5,"bytes":1234})"},
      {"UploadOpen",
       [&](const Client& c) {
         return ok(c.UploadOpen(none_, 7, "F-16C_50", "Viper", {{"a/b.dds", hash, 10}}));
       },
       "POST", "/api/v1/agent/uploads", true,
       R"({"pool_id":7,"aircraft_folder":"F-16C_50","livery_name":"Viper","files":)"
       R"([{"path":"a/b.dds","hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":10}]})"},
      {"UploadStatus", [&](const Client& c) { return ok(c.UploadStatus(none_, "s-1")); }, "GET",
       "/api/v1/agent/uploads/s-1", true, nullptr},
      {"CompleteBlob", [&](const Client& c) { return ok(c.CompleteBlob(none_, "s-1", hash, 3)); },
       "POST", "/api/v1/agent/uploads/s-1/blobs/" + hash + "/complete", true,
       R"({"chunk_count":3})"},
      {"Commit", [&](const Client& c) { return ok(c.Commit(none_, "s-1")); }, "POST",
       "/api/v1/agent/uploads/s-1/commit", true, nullptr},
      {"Abort", [&](const Client& c) { return ok(c.Abort(none_, "s-1")); }, "DELETE",
       "/api/v1/agent/uploads/s-1", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The assertion ends the test at the first failing call, because Last() would otherwise return
    // the request of an earlier row and give misleading mismatches.
    ASSERT_TRUE(c.call(*client_));
    const RawRequest got = Last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.Header("User-Agent"), "crv-agent/0.1.11");
    // Header() gives "<absent>" for a header that was not sent, which keeps a missing header apart
    // from one sent with an empty value.
    EXPECT_EQ(got.Header("Authorization"), c.token ? "Bearer tok-1" : "<absent>");
    if (c.body != nullptr) {
      EXPECT_EQ(got.Header("Content-Type"), "application/json");
      EXPECT_EQ(got.body, c.body);
    } else {
      EXPECT_FALSE(got.HasHeader("Content-Type"));
      EXPECT_EQ(got.body, "");
    }
  }
}

// Whether the header is sent depends on the kind of call, not on the token's value: Abort sends a
// bearer header even for an empty token, while LinkStart sends none. The change to token_ only
// takes effect if the client asks for the token anew for a request.
TEST_F(ClientTest, EmptyTokenIsStillSent) {
  token_ = "";
  ASSERT_TRUE(client_->Abort(none_, "s"));
  const std::string auth = Last().Header("Authorization");
  // "Bearer " with its space; a server may trim the trailing space.
  EXPECT_TRUE(auth == "Bearer " || auth == "Bearer") << auth;
  ASSERT_TRUE(client_->LinkStart(none_, "pc", "h"));
  EXPECT_FALSE(Last().HasHeader("Authorization"));
}

TEST_F(ClientTest, LinkCodeIsEscapedAsAQueryComponent) {
  // Letters, digits and -_.~ stay as they are, a space becomes "+", and every other byte becomes %
  // with two uppercase hex digits. A literal "+" must turn into %2B or it would read back as a
  // space. The last two bytes are one UTF-8 character, escaped byte by byte.
  ASSERT_TRUE(client_->LinkPoll(none_, "aZ09-_.~ /+?&=%\xC3\xA4"));
  EXPECT_EQ(Last().target, "/api/v1/agent/link/poll?code=aZ09-_.~+%2F%2B%3F%26%3D%25%C3%A4");
  EXPECT_EQ(QueryEscape(""), "");
}

// The lowercase "user-agent" has to replace the client's own User-Agent, so names are matched
// without regard to case. An extra header with a new name is simply added.
TEST_F(ClientTest, ExtraHeadersReplaceCommonOnes) {
  auto r =
      client_->Do(none_, "GET", "/x", nullptr, true, {{"user-agent", "other/1"}, {"X-Extra", "1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(Last().Header("User-Agent"), "other/1");
  EXPECT_EQ(Last().Header("X-Extra"), "1");
}

// The limit is inclusive: kMaxAnswerBytes pass and one byte more fails. The size check wins over
// the status, so an oversized 500 reports "response too large" and not "HTTP 500".
TEST_F(ClientTest, AnswerSizeCap) {
  const std::string exact(kMaxAnswerBytes, 'x');
  const std::string over(kMaxAnswerBytes + 1, 'x');
  const struct {
    int status;
    const std::string* body;
    const char* failure;  // nullptr: success
  } cases[] = {
      {200, &exact, nullptr},
      {200, &over, "response too large"},
      {500, &exact, "HTTP 500: Internal Server Error"},
      {500, &over, "response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " with " + std::to_string(c.body->size()));
    Answer(HttpAnswer(c.status, "X", *c.body));
    auto r = client_->ReportDownload(none_, 1, 1, 1);
    if (c.failure == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.failure);
      // At exactly the limit an error answer is still a typed status error, and its Body holds all
      // the bytes, uncut.
      if (c.status == 500 && c.body->size() == kMaxAnswerBytes) {
        ASSERT_NE(FindError(r.error()), nullptr);
        EXPECT_EQ(FindError(r.error())->Body.size(), kMaxAnswerBytes);
      }
    }
  }
  // A record of exactly the limit is decoded.
  std::string record = R"({"latest_agent":")";
  // The opening {"latest_agent":" takes 17 bytes and the closing quote and brace take 2, so the
  // filler is kMaxAnswerBytes - 19 long. The same 19 returns in the expectation on LatestAgent
  // below.
  record += std::string(kMaxAnswerBytes - record.size() - 2, 'v') + "\"}";
  ASSERT_EQ(record.size(), kMaxAnswerBytes);
  AnswerJson(200, record);
  auto sync = client_->Sync(none_, "");
  ASSERT_TRUE(sync) << sync.error().text();
  EXPECT_EQ(sync->LatestAgent.size(), kMaxAnswerBytes - 19);
}

// The detail is taken from a "detail" string, or from the "error" string of a "detail" object. The
// outer key matches in any case and the last duplicate wins, but the inner "error" must be
// lowercase. Anything else, including an empty text, invalid JSON or trailing characters, falls
// back to the standard phrase for the status. 599 has no such phrase, so its text ends right after
// the colon and space.
TEST_F(ClientTest, ErrorDetail) {
  const struct {
    int status;
    std::string body;
    const char* text;
  } cases[] = {
      {403, R"({"detail":"x"})", "HTTP 403: x"},
      {403, R"({"detail":{"error":"y","code":3}})", "HTTP 403: y"},
      {403, R"({"Detail":"x"})", "HTTP 403: x"},
      {403, R"({"DETAIL":"first","detail":"last"})", "HTTP 403: last"},
      {409, R"({"detail":{"message":"z"}})", "HTTP 409: Conflict"},
      {409, R"({"detail":["a"]})", "HTTP 409: Conflict"},
      {409, R"({"detail":{"Error":"y"}})", "HTTP 409: Conflict"},
      {409, R"({"detail":{"error":7}})", "HTTP 409: Conflict"},
      {409, "<html><body>Conflict page</body></html>", "HTTP 409: Conflict"},
      {404, "", "HTTP 404: Not Found"},
      {404, R"({"detail":""})", "HTTP 404: Not Found"},
      {400, R"({"detail":5})", "HTTP 400: Bad Request"},
      {500, R"({"detail":null})", "HTTP 500: Internal Server Error"},
      {422, R"([{"detail":"in a list"}])", "HTTP 422: Unprocessable Entity"},
      {410, R"({"detail":"gone"} trailing)", "HTTP 410: Gone"},
      {599, "", "HTTP 599: "},
      {599, R"({"detail":{"error":""}})", "HTTP 599: "},
      {599, R"({"detail":"custom"})", "HTTP 599: custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The phrase on the wire is deliberately "Whatever": none of the expected texts contains it,
    // which proves that the fallback comes from the status code.
    Answer(HttpAnswer(c.status, "Whatever", c.body));
    auto r = client_->ReportDownload(none_, 1, 1, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    const Error* e = FindError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Body, c.body) << "the body as received";
    EXPECT_TRUE(IsStatus(r.error(), c.status));
    EXPECT_FALSE(IsStatus(r.error(), c.status + 1));
    // Callers add context to an error as it travels up. The status and detail must still be found
    // two layers down, or checks such as IsStatus would stop working once an error is wrapped.
    const crv::Error wrapped = r.error().Wrap("livery A-10C/Hog").Wrap("cycle");
    EXPECT_TRUE(IsStatus(wrapped, c.status)) << "recognised through wrapping";
    EXPECT_EQ(FindError(wrapped)->Detail, e->Detail);
  }
  EXPECT_FALSE(IsStatus(crv::Error("HTTP 404: Not Found"), 404)) << "a text is not a status";
}

TEST_F(ClientTest, SuccessAnswersAreDecodedLeniently) {
  AnswerJson(200, "");
  auto empty = client_->Hello(none_, {});
  ASSERT_TRUE(empty) << "an empty body leaves the record at its zero values";
  EXPECT_FALSE(empty->OK);
  EXPECT_EQ(empty->DeviceID, 0);

  // Keys match in any case, null leaves the field at its default, and unknown keys are ignored
  // whatever their value.
  AnswerJson(200, R"({"OK":true,"User_Name":"pilot","device_id":9,"latest_agent":null,"x":[1]})");
  auto hello = client_->Hello(none_, {});
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->OK);
  EXPECT_EQ(hello->UserName, "pilot");
  EXPECT_EQ(hello->DeviceID, 9);
  EXPECT_EQ(hello->LatestAgent, "");

  // Leniency stops at types: a string for a bool or a number, a fraction, a top-level array and
  // text that is not JSON all fail the call. The last value is 2^64 - 1, which does not fit a
  // signed 64-bit integer and must be refused, not wrapped to -1.
  for (const char* bad : {R"({"ok":"yes"})", R"({"device_id":1.5})", R"({"device_id":"9"})",
                          "[1,2]", "not json", R"({"device_id":18446744073709551615})"}) {
    SCOPED_TRACE(bad);
    AnswerJson(200, bad);
    EXPECT_FALSE(client_->Hello(none_, {}));
  }
  // A redirect that reaches the reader counts as success.
  Answer(HttpAnswer(304, "Not Modified", ""));
  EXPECT_TRUE(client_->ReportDownload(none_, 1, 1, 1));
}

// The result has two layers: the outer one says whether the request worked, the inner optional
// whether the link is complete. It is filled only for the exact status "linked" with a nonzero
// device_id; unlike keys, the status value is case-sensitive. Waiting is therefore a success
// without a value, and an expired code (410) is an error.
TEST_F(ClientTest, LinkPollWaitsUntilLinkedWithADevice) {
  const struct {
    std::string body;
    bool linked;
  } cases[] = {
      {R"({"status":"linked","device_id":5,"user_name":"pilot"})", true},
      {R"({"status":"linked","device_id":0})", false},
      {R"({"status":"Linked","device_id":5})", false},
      {R"({"status":"pending"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    AnswerJson(200, c.body);
    auto r = client_->LinkPoll(none_, "CODE");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->has_value(), c.linked);
    if (c.linked) {
      EXPECT_EQ((*r)->DeviceID, 5);
      EXPECT_EQ((*r)->UserName, "pilot");
    }
  }
  AnswerJson(410, R"({"detail":"code expired"})");
  auto gone = client_->LinkPoll(none_, "CODE");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsStatus(gone.error(), 410));
}

TEST_F(ClientTest, SyncEntityTags) {
  AnswerJson(200, R"({"pools":[]})");
  auto first = client_->Sync(none_, "");
  ASSERT_TRUE(first);
  EXPECT_FALSE(Last().HasHeader("If-None-Match"));
  EXPECT_EQ(first->ETag, "") << "no ETag header gives an empty tag";
  EXPECT_FALSE(first->NotModified);

  // The quotes belong to the entity tag and are kept, so that the tag can be sent back unchanged
  // in If-None-Match. When the header occurs twice, the first one counts.
  AnswerJson(200, R"({"pools":[{"pool_id":3}]})", {"ETag: \"abc\"", "ETag: \"second\""});
  auto tagged = client_->Sync(none_, "");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->ETag, "\"abc\"");
  ASSERT_EQ(tagged->Pools.size(), 1u);

  // The 304 carries a different tag on purpose. The result must keep the tag the caller sent,
  // since that is the one naming the content the caller already holds.
  Answer(HttpAnswer(304, "Not Modified", "", {"ETag: \"other\""}));
  auto same = client_->Sync(none_, "\"abc\"");
  ASSERT_TRUE(same);
  EXPECT_EQ(Last().Header("If-None-Match"), "\"abc\"");
  EXPECT_TRUE(same->NotModified);
  EXPECT_EQ(same->ETag, "\"abc\"") << "the tag that was sent";
  EXPECT_TRUE(same->Pools.empty());
}

TEST_F(ClientTest, PutChunk) {
  const std::string hash(64, 'c');
  // The explicit length 3 is needed because the literal starts with a NUL, which would otherwise
  // give an empty string. The NUL and the 0xff byte show that the chunk is sent as raw bytes.
  const std::string bytes = std::string("\0\x01\xff", 3) + std::string(100000, 'k');
  Answer(HttpAnswer(200, "OK", "{not even json"));
  ASSERT_TRUE(client_->PutChunk(none_, "s-9", hash, 0, 3, bytes)) << "the body is not decoded";
  RawRequest got = Last();
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.target, "/api/v1/agent/uploads/s-9/blobs/" + hash + "/chunks/0");
  EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.Header("X-Chunk-Total"), "3");
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(got.Header("User-Agent"), "crv-agent/0.1.11");
  EXPECT_EQ(got.body, bytes);

  // An empty blob is one empty chunk.
  Answer(HttpAnswer(204, "No Content", ""));
  ASSERT_TRUE(client_->PutChunk(none_, "s-9", hash, 0, 1, ""));
  got = Last();
  EXPECT_EQ(got.target, "/api/v1/agent/uploads/s-9/blobs/" + hash + "/chunks/0");
  EXPECT_EQ(got.Header("X-Chunk-Total"), "1");
  EXPECT_EQ(got.Header("Content-Length"), "0");
  EXPECT_EQ(got.body, "");

  // The upload session's failures must come back as typed statuses with the server's detail, even
  // though a success body is never looked at.
  for (int status : {404, 409, 410}) {
    AnswerJson(status, R"({"detail":"session closed"})");
    auto r = client_->PutChunk(none_, "s-9", hash, 2, 3, "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsStatus(r.error(), status));
    EXPECT_EQ(r.error().text(), "HTTP " + std::to_string(status) + ": session closed");
  }
}

// Building a client with a bad address succeeds; the failure appears at the first call. The space
// in the host makes the first URL invalid, and the second is well formed but has a scheme that is
// not HTTP.
TEST_F(ClientTest, UnparsableURLSendsNothing) {
  auto bad = Client::New(
      "http://exa mple.com", [] { return std::string(); }, kVersion, platform::RealFileSystem());
  auto r = bad->Hello(none_, {});
  ASSERT_FALSE(r);
  auto other = Client::New(
      "ftp://127.0.0.1", [] { return std::string(); }, kVersion, platform::RealFileSystem());
  EXPECT_FALSE(other->Hello(none_, {}));
  EXPECT_EQ(Count(), 0u);
}

// The token is already stopped before the call, so the call must fail with kCancelled without a
// single request reaching the server.
TEST_F(ClientTest, CancelledCallFailsAsCancelled) {
  std::stop_source stop;
  stop.request_stop();
  auto r = client_->Hello(stop.get_token(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCancelled));
  EXPECT_EQ(Count(), 0u);
}

}  // namespace
}  // namespace crv::api
