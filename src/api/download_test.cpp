// Resumable blob downloads against a hand-made server.

#include <gtest/gtest.h>

#include <thread>

#include "api/client.h"
#include "base/version.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace crv::api {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::HttpFixture;
using testing::RawReply;
using testing::RawRequest;

TEST(ContentRangeTest, OnlyTheStartIsRead) {
  // Only the number between "bytes " and the first dash is read, so the end and total may be
  // nonsense, as in "bytes 5-/x". Outer whitespace is trimmed, but the unit is case-sensitive and
  // followed by exactly one space. The largest signed 64-bit value is accepted. One more is
  // refused before it can overflow: at the last digit 8, the 922337203685477580 read so far
  // exceeds (max - 8) / 10.
  const struct {
    const char* value;
    std::optional<std::int64_t> start;
  } cases[] = {
      {"bytes 0-9/10", 0},
      {"bytes 100-199/200", 100},
      {"  bytes 5-/x \t", 5},
      {"bytes 9223372036854775807-1/2", 9223372036854775807},
      {"bytes +7-9/10", 7},
      {"bytes */200", std::nullopt},
      {"bytes -5/200", std::nullopt},
      {"items 0-1/2", std::nullopt},
      {"bytes 12a-20/30", std::nullopt},
      {"Bytes 0-9/10", std::nullopt},
      {"bytes  0-9/10", std::nullopt},
      {"bytes 10", std::nullopt},
      {"bytes 9223372036854775808-1/2", std::nullopt},
      {"bytes +-1/2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseContentRange(c.value), c.start);
  }
}

// The blob is "0123456789" repeated; the handler decides the answer per request.
class DownloadTest : public ::testing::Test {
 protected:
  // The byte at position i is the digit i % 10, so Blob(12) is "012345678901". A resume at the
  // wrong offset shows up in the content unless it is off by a multiple of ten.
  static std::string Blob(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
  }
  // The handler runs with mu_ held, so it must not call Serve itself, which would lock the same
  // mutex again. Handlers here capture locals by reference, so those locals must live until the
  // last request they answer.
  void Serve(std::function<RawReply(const RawRequest&)> h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<RawRequest> Requests() const { return server_.requests(); }
  std::string Dest() const { return dir_.Join("blob"); }

  // The directory, mutex and handler are declared before server_ so that they exist before it
  // starts and are still there while it shuts down. handler_ starts empty, so each test calls
  // Serve before its first request.
  testing::TempDir dir_;
  std::mutex mu_;
  std::function<RawReply(const RawRequest&)> handler_;
  HttpFixture server_{[this](const RawRequest& r) {
    std::lock_guard lock(mu_);
    return handler_(r);
  }};
  std::unique_ptr<Client> client_ = Client::New(
      server_.url(), [] { return std::string("t"); }, kVersion, platform::RealFileSystem());
  std::stop_token none_;
};

// Each row sets the file on disk and one canned answer, then checks the result, the request sent
// and the file left behind. The state before the call decides the request: a file of the expected
// size needs none, a longer one is deleted and fetched from 0, a shorter one is resumed with a
// Range.
TEST_F(DownloadTest, Cases) {
  const std::string blob = Blob(200);
  const std::string hash(64, 'f');
  const struct {
    const char* name;
    const char* existing;  // nullptr: no file
    std::int64_t expected;
    std::string answer;   // empty: no request may be made
    // Rows that do send a request, but without a Range, hold "<absent>", the text Header() returns
    // for a missing header. nullptr stands only in rows where no request is made and the field is
    // not looked at.
    const char* range;    // "Range" sent, or nullptr for none
    const char* failure;  // nullptr: success
    // What is left matters because the next call resumes from it. In "short body is kept", the 200
    // answer to "bytes=1-" empties the file first, so "ab" counts from 0: 2 of 4 bytes. In "longer
    // partial body is cut", 2 bytes exist and 2 are missing, so "23456" is cut to "23". A 206
    // starting anywhere but at the end of the file deletes it, so that the next call begins
    // afresh.
    const char* after;    // the file afterwards; nullptr: gone
  } cases[] = {
      {"complete file", "0123", 4, "", nullptr, nullptr, "0123"},
      {"empty file of an empty blob", "", 0, "", nullptr, nullptr, ""},
      {"empty blob fetched", nullptr, 0, HttpAnswer(200, "OK", ""), "<absent>", nullptr, ""},
      {"larger file restarts", "0123456789", 4, HttpAnswer(200, "OK", "abcd"), "<absent>", nullptr,
       "abcd"},
      {"fresh", nullptr, 4, HttpAnswer(200, "OK", "abcd"), "<absent>", nullptr, "abcd"},
      {"resume appends", "01234", 10,
       HttpAnswer(206, "Partial", "56789", {"Content-Range: bytes 5-9/10"}), "bytes=5-", nullptr,
       "0123456789"},
      {"resume answered whole", "xx", 4, HttpAnswer(200, "OK", "abcd"), "bytes=2-", nullptr,
       "abcd"},
      {"206 at the wrong start", "01234", 10,
       HttpAnswer(206, "Partial", "6789", {"Content-Range: bytes 6-9/10"}), "bytes=5-",
       "unexpected Content-Range \"bytes 6-9/10\"; restarting download", nullptr},
      {"206 without Content-Range", "01234", 10, HttpAnswer(206, "Partial", "56789"), "bytes=5-",
       "unexpected Content-Range \"\"; restarting download", nullptr},
      {"206 with unusable Content-Range", "01234", 10,
       HttpAnswer(206, "Partial", "56789", {"Content-Range: bytes */10"}), "bytes=5-",
       "unexpected Content-Range \"bytes */10\"; restarting download", nullptr},
      {"longer body is cut", nullptr, 4, HttpAnswer(200, "OK", "abcdefgh"), "<absent>", nullptr,
       "abcd"},
      {"longer partial body is cut", "01", 4,
       HttpAnswer(206, "Partial", "23456", {"Content-Range: bytes 2-6/7"}), "bytes=2-", nullptr,
       "0123"},
      {"short body is kept", "0", 4, HttpAnswer(200, "OK", "ab"), "bytes=1-",
       "short download: got 2 of 4 bytes", "ab"},
      {"416 deletes", "01", 4,
       HttpAnswer(416, "Range Not Satisfiable", R"({"detail":"past the end"})"), "bytes=2-",
       "HTTP 416: past the end", nullptr},
      {"416 without a file", nullptr, 4, HttpAnswer(416, "Range Not Satisfiable", ""), "<absent>",
       "HTTP 416: Requested Range Not Satisfiable", nullptr},
      {"error while resuming deletes", "01", 4, HttpAnswer(500, "Oops", ""), "bytes=2-",
       "HTTP 500: Internal Server Error", nullptr},
      {"error from 0 leaves no file", nullptr, 4,
       HttpAnswer(404, "Not Found", R"({"detail":"no blob"})"), "<absent>", "HTTP 404: no blob",
       nullptr},
      {"other success while resuming deletes", "01", 4, HttpAnswer(204, "No Content", ""),
       "bytes=2-", nullptr, nullptr},
      {"other success from 0 writes nothing", nullptr, 4, HttpAnswer(202, "Accepted", "abcd"),
       "<absent>", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server records requests across all rows, so each row compares against the count taken
    // before its own call.
    const std::size_t before = Requests().size();
    if (c.existing != nullptr) {
      dir_.WriteFile("blob", c.existing);
    } else {
      // The file of the previous row may or may not be there, so a failed removal is accepted as
      // long as nothing exists afterwards.
      ASSERT_TRUE(platform::RealFileSystem().RemoveFile(Dest()) || !dir_.Exists("blob"));
    }
    Serve([&](const RawRequest&) { return RawReply{c.answer}; });
    auto r = client_->DownloadBlob(none_, hash, Dest(), c.expected);
    if (c.failure == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.failure);
    }
    const auto requests = Requests();
    if (c.answer.empty()) {
      EXPECT_EQ(requests.size(), before) << "no request";
    } else {
      // Exactly one request is expected, even for the failing rows: DownloadBlob does not retry by
      // itself but leaves the next attempt to its caller. The assertion also guards the back()
      // calls that follow.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().target, "/api/v1/agent/blobs/" + hash);
      EXPECT_EQ(requests.back().Header("Range"), c.range);
      EXPECT_EQ(requests.back().Header("Authorization"), "Bearer t");
    }
    if (c.after == nullptr) {
      EXPECT_FALSE(dir_.Exists("blob"));
    } else {
      EXPECT_EQ(dir_.ReadFile("blob"), c.after);
    }
  }
}

// The first call loses its connection partway and the second picks up at the length of the file,
// so no byte is transferred twice. It works because received bytes are appended as they arrive and
// a failed transfer does not remove them.
TEST_F(DownloadTest, CutConnectionKeepsThePartialFileAndTheNextCallResumes) {
  const std::string blob = Blob(300000);
  Serve([&](const RawRequest& req) {
    if (req.Header("Range") == "<absent>") {
      // Promises the whole blob, sends 100000 bytes and hangs up.
      std::string raw = HttpAnswer(200, "OK", blob);
      // raw.size() - blob.size() is the length of the head, so the answer keeps its whole head
      // plus the first 100000 bytes of the body.
      raw.resize(raw.size() - blob.size() + 100000);
      return RawReply{raw};
    }
    // substr(6) skips "bytes=", and stoul stops at the dash: "bytes=100000-" gives 100000. The 206
    // must name this same start in Content-Range, or the client would delete the partial file.
    const std::size_t from = std::stoul(req.Header("Range").substr(6));
    return RawReply{
        HttpAnswer(206, "Partial Content", blob.substr(from),
                   {"Content-Range: bytes " + std::to_string(from) + "-" +
                    std::to_string(blob.size() - 1) + "/" + std::to_string(blob.size())})};
  });
  auto first = client_->DownloadBlob(none_, "h", Dest(), blob.size());
  ASSERT_FALSE(first);
  // A dropped connection must not look like a cancellation, so that callers can tell a failed
  // transfer from one they stopped themselves.
  EXPECT_FALSE(first.error().Is(kCancelled));
  EXPECT_EQ(dir_.ReadFile("blob"), blob.substr(0, 100000)) << "every byte received is kept";

  ASSERT_TRUE(client_->DownloadBlob(none_, "h", Dest(), blob.size()));
  EXPECT_EQ(Requests().back().Header("Range"), "bytes=100000-");
  EXPECT_EQ(dir_.ReadFile("blob"), blob);
}

TEST_F(DownloadTest, CancellationStopsASlowDownloadAndKeepsTheBytes) {
  const std::string blob = Blob(40000);
  // 40000 bytes at 200 bytes every 50 ms: about 10 seconds.
  Serve([&](const RawRequest& req) {
    // Only the follow-up call sends a Range, and it is answered at full speed. The slow pacing
    // applies to the first request, which is the one being cancelled.
    if (req.Header("Range") != "<absent>") {
      const std::size_t from = std::stoul(req.Header("Range").substr(6));
      return RawReply{
          HttpAnswer(206, "Partial Content", blob.substr(from),
                     {"Content-Range: bytes " + std::to_string(from) + "-39999/40000"})};
    }
    return RawReply{HttpAnswer(200, "OK", blob), 50ms, 200};
  });
  // The download is cancelled once it is under way: when its first bytes are in the file.
  std::stop_source run;
  // Written by the cancelling thread and read only after join(), so it needs no lock.
  std::chrono::steady_clock::time_point cancelled;
  // Watches the file from a second thread, since DownloadBlob blocks this one. The check inside is
  // an EXPECT, so even if no byte arrives in time the thread goes on to request the stop and the
  // download does not run to its end.
  std::jthread cancel([&] {
    EXPECT_TRUE(testing::WaitUntil([&] {
      auto info = platform::RealFileSystem().Stat(Dest());
      return info && info->size > 0;
    })) << "no byte arrived";
    // Taken before request_stop(), so the measured gap covers the whole reaction to the
    // cancellation.
    cancelled = std::chrono::steady_clock::now();
    run.request_stop();
  });
  auto r = client_->DownloadBlob(run.get_token(), "h", Dest(), blob.size());
  const auto stopped = std::chrono::steady_clock::now();
  cancel.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCancelled)) << r.error().text();
  // Three seconds leaves room for a slow machine and is still well below the ten seconds or so
  // that the full body would take.
  EXPECT_LT(stopped - cancelled, 3s)
      << "stopped soon after the cancellation, not at the end of the body";
  const std::string partial = dir_.ReadFile("blob");
  // The file must hold some bytes but not all, and they must be a clean prefix of the blob. Only
  // then does resuming at its length give the right content.
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), blob.size());
  EXPECT_EQ(partial, blob.substr(0, partial.size()));

  // Uses none_ because a stop request cannot be taken back: the token of run would cancel this
  // call too.
  ASSERT_TRUE(client_->DownloadBlob(none_, "h", Dest(), blob.size()));
  EXPECT_EQ(Requests().back().Header("Range"), "bytes=" + std::to_string(partial.size()) + "-");
  EXPECT_EQ(dir_.ReadFile("blob"), blob);
}

// An answer other than 200 or 206 is collected in memory by the same capped reader as other
// answers. One byte too many makes the request itself fail, so the status 500 does not appear in
// the error. The destination is never opened, which is why no file exists.
TEST_F(DownloadTest, ErrorAnswersAreCappedLikeAnyOther) {
  Serve([](const RawRequest&) {
    return RawReply{HttpAnswer(500, "Oops", std::string(kMaxAnswerBytes + 1, 'e'))};
  });
  auto r = client_->DownloadBlob(none_, "h", Dest(), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "response too large");
  EXPECT_FALSE(dir_.Exists("blob"));
}

// A file system whose appends fail after some bytes, like a full disk.
class FullDisk : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // The real file is opened and its handle dropped at once, while the caller gets an object that
  // refuses every write. Opening thus succeeds and the failure comes with the first body bytes.
  Result<std::unique_ptr<platform::AppendFile>> OpenAppend(const std::string& path,
                                                           int mode) override {
    struct Failing final : platform::AppendFile {
      Result<> Append(std::string_view) override { return Fail("write blob: no space left"); }
      Result<> Close() override { return {}; }
    };
    (void)target().OpenAppend(path, mode);
    return std::unique_ptr<platform::AppendFile>(new Failing);
  }
};

TEST_F(DownloadTest, WriteFailureIsReturned) {
  // Declared before the client, so it is destroyed after it.
  FullDisk disk(platform::RealFileSystem());
  auto client = Client::New(
      server_.url(), [] { return std::string("t"); }, kVersion, platform::NewHttpClient(10s, 10s), disk);
  Serve([](const RawRequest&) { return RawReply{HttpAnswer(200, "OK", "abcd")}; });
  // The head is handled normally, then the append of "abcd" fails in the sink. Its error has to
  // come back with its text unchanged, not replaced by a general transfer error or by the short
  // download message.
  auto r = client->DownloadBlob(none_, "h", Dest(), 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write blob: no space left");
}

// Appends succeed, but closing reports what the disk refused (a full disk, a network share).
class FailingClose : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // A failed open is passed on unchanged. Otherwise the wrapper takes ownership of the real file
  // and forwards each append to it, so the content on disk is genuine and only the result of
  // Close() differs.
  Result<std::unique_ptr<platform::AppendFile>> OpenAppend(const std::string& path,
                                                           int mode) override {
    struct Closing final : platform::AppendFile {
      std::unique_ptr<platform::AppendFile> real;
      Result<> Append(std::string_view data) override { return real->Append(data); }
      Result<> Close() override {
        static_cast<void>(real->Close());
        return Fail("close blob: disk quota exceeded");
      }
    };
    auto real = target().OpenAppend(path, mode);
    if (!real) return Fail(real.error());
    auto f = std::make_unique<Closing>();
    f->real = std::move(*real);
    return std::unique_ptr<platform::AppendFile>(std::move(f));
  }
};

TEST_F(DownloadTest, CloseFailureIsReportedAsSuch) {
  FailingClose disk(platform::RealFileSystem());
  auto client = Client::New(
      server_.url(), [] { return std::string("t"); }, kVersion, platform::NewHttpClient(10s, 10s), disk);
  Serve([](const RawRequest&) { return RawReply{HttpAnswer(200, "OK", "abcd")}; });
  auto r = client->DownloadBlob(none_, "h", Dest(), 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "close blob: disk quota exceeded");
}

TEST_F(DownloadTest, AResumedRequestAnsweredWithAnErrorDropsThePartialBeforeReadingTheAnswer) {
  // The error answer promises a body and hangs up halfway: reading it fails, and the partial
  // file the service no longer vouches for must be gone all the same.
  const struct {
    const char* name;
    int status;
    std::size_t existing;  // bytes of the partial file before the call
  } cases[] = {
      {"503 while resuming", 503, 5},
      {"416 while resuming", 416, 5},
      {"404 while resuming", 404, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is 5014 bytes long: 12 before the filler, 5000 of filler and 2 after it. The
    // handler keeps the head and just 100 bytes of it, so the answer ends in the middle of the
    // JSON string.
    const std::string body = "{\"detail\": \"" + std::string(5000, 'x') + "\"}";
    Serve([&](const RawRequest&) {
      std::string raw = HttpAnswer(c.status, "Failure", body);
      raw.resize(raw.size() - body.size() + 100);
      return RawReply{raw};
    });
    // Written anew for every row. Five of ten bytes make the call a resumed one, with "bytes=5-"
    // in the request.
    dir_.WriteFile("blob", Blob(c.existing));
    auto r = client_->DownloadBlob(none_, "h", Dest(), 10);
    ASSERT_FALSE(r);
    EXPECT_FALSE(dir_.Exists("blob")) << r.error().text();
  }
}

}  // namespace
}  // namespace crv::api
