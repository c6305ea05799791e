#pragma once

// The client of the service's agent API: one object for the whole process, shared by the
// engine's task and the control page's link tasks. It holds nothing that changes after
// construction, so it needs no lock; the token accessor takes the settings lock for its own
// read.
//
// Every call takes the run context's stop token: triggering it abandons the request in flight
// within about a second, and the call fails with kCancelled. A service answer with status 400
// or more fails with an api::Error (error.h); transport failures are returned unchanged, and
// nothing is retried here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/records.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/fs.h"
#include "platform/http.h"

namespace crv::api {

// Answers that are decoded are read whole into memory up to this size; one byte more fails
// with "response too large".
inline constexpr std::size_t kMaxAnswerBytes = 8'388'608;
// The overall time limit of one request: connecting, sending, redirects and the whole body.
inline constexpr std::chrono::seconds kRequestTimeLimit{600};
// Blob chunks going up and blobs coming down have no overall limit, since a 50 MiB chunk can
// need more than 600 seconds on a slow line; instead they fail when no byte moved for this long.
inline constexpr std::chrono::seconds kStallLimit{60};

// The raw answer of Do: status and headers of the final answer and, unless a sink took the
// body, the body's first kMaxAnswerBytes + 1 bytes at most (the rest is not read).
struct Answer {
  int status = 0;
  platform::HttpHeaders headers;
  std::string body;

  // The first value of a header, any letter case in its name; empty when absent.
  std::string Header(std::string_view name) const;
};

// Keeps the first kMaxAnswerBytes + 1 bytes of a body in `out` and then stops reading: one
// byte more than allowed tells that an answer is too large.
class CappedBody final : public platform::HttpBodySink {
 public:
  explicit CappedBody(std::string& out) : out_(out) {}
  Result<> OnHead(const platform::HttpHead&) override { return {}; }
  Result<bool> OnBody(std::string_view bytes) override;

 private:
  std::string& out_;
};

// Yields the device token at the moment a request is built (Config::Token).
using TokenSource = std::function<std::string()>;

// `code` escaped as a URL query component: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX" in upper-case hexadecimal.
std::string QueryEscape(std::string_view code);

// The first byte position of a "Content-Range" value ("bytes 100-199/200" gives 100), or
// nullopt when the value is not usable. Only the start is read.
std::optional<std::int64_t> parseContentRange(std::string_view value);

// Watches the bytes a blob download writes, for example to hash them while they arrive.
class BlobObserver {
 public:
  virtual ~BlobObserver() = default;
  // The service answered and writing begins at byte `offset` of the file: 0 when the file
  // starts over, the length of the partial file already there when it is continued. Called
  // once per download, before any OnBytes; not called when no request was needed.
  virtual void OnStart(std::int64_t offset) = 0;
  // Bytes just appended to the file, in order.
  virtual void OnBytes(std::string_view bytes) = 0;
};

class Client {
 public:
  // The client for `base` (every trailing "/" cut off) with the platform's HTTP transport and
  // its limits (kRequestTimeLimit, kStallLimit), writing downloads through `fs`, which must
  // outlive the client.
  static std::unique_ptr<Client> New(std::string base, TokenSource token, std::string version,
                                     platform::FileSystem& fs);
  // The same with a given transport (tests).
  static std::unique_ptr<Client> New(std::string base, TokenSource token, std::string version,
                                     std::unique_ptr<platform::HttpClient> http,
                                     platform::FileSystem& fs);

  // --- Requests -------------------------------------------------------------------------------

  // `do` (a reserved word in C++): builds and sends one request to Base + path. A `body` is
  // sent as compact JSON with "Content-Type" "application/json"; without one no content type
  // is sent. Every request carries "User-Agent" crv-agent/<Version>; an authenticated one
  // carries "Authorization" "Bearer " + the token at this moment (even an empty one). `extra`
  // headers are set last, each replacing one of the same name. With a sink the answer's body
  // goes to it; without, it is kept in Answer::body (capped as described there). `limit` says
  // which time limit applies (the stall limit only for blob transfers). Returns the answer
  // whatever its status, or the failure: a URL that does not parse (nothing is sent), the
  // transport's failure, or the sink's.
  Result<Answer> Do(std::stop_token stop, std::string_view method, std::string_view path,
                    const base::Json* body, bool authenticated,
                    const platform::HttpHeaders& extra = {},
                    platform::HttpBodySink* sink = nullptr,
                    platform::TimeLimit limit = platform::TimeLimit::kOverall) const;

  // Do followed by decode, with no record expected.
  Result<> json(std::stop_token stop, std::string_view method, std::string_view path,
                const base::Json* body, bool authenticated) const;
  // Do followed by decode into `record`.
  template <class T>
  Result<> json(std::stop_token stop, std::string_view method, std::string_view path,
                const base::Json* body, bool authenticated, T& record) const {
    auto answer = Do(std::move(stop), method, path, body, authenticated);
    if (!answer) return Fail(answer.error());
    return decode(*answer, record);
  }

  // Turns an answer into success or a failure: a body over kMaxAnswerBytes fails with
  // "response too large" whatever the status; a status of 400 or more fails with the
  // api::Error; otherwise a non-empty body is read as JSON into `record` (a reading failure is
  // returned) and an empty one leaves it as it is.
  static Result<> decode(const Answer& answer);
  template <class T>
  static Result<> decode(const Answer& answer, T& record) {
    return decodeWith(answer, [&](const base::Json& j) { return FromJson(j, record); });
  }

  // --- Link, hello, sync and reports ----------------------------------------------------------

  // Starts linking: sends the device name and the hash of a fresh device token. No token.
  Result<api::LinkStart> LinkStart(std::stop_token stop, const std::string& device_name,
                                   const std::string& token_hash) const;
  // Asks whether `code` was accepted: the record once status is exactly "linked" with a
  // device id; nullopt while still waiting. No token.
  Result<std::optional<LinkResult>> LinkPoll(std::stop_token stop, const std::string& code) const;
  // Opens a cycle with the agent's version and the DCS variant names found (may be empty).
  Result<api::Hello> Hello(std::stop_token stop, const std::vector<std::string>& variants) const;
  // The account's pools. A non-empty `etag` is sent as "If-None-Match"; a 304 gives a record
  // with NotModified set, that same ETag and no pools. Otherwise ETag is the answer's "ETag".
  Result<SyncResponse> Sync(std::stop_token stop, const std::string& etag) const;
  // The files of a version.
  Result<std::vector<VersionFile>> VersionFiles(std::stop_token stop,
                                                std::int64_t version_id) const;
  // Reports one pool's livery states; `items` may be empty.
  Result<> ReportState(std::stop_token stop, std::int64_t pool_id,
                       const std::vector<StateItem>& items) const;
  // Reports an install: the bytes fetched for it.
  Result<> ReportDownload(std::stop_token stop, std::int64_t livery_id, std::int64_t version_id,
                          std::int64_t bytes) const;

  // --- Blobs ----------------------------------------------------------------------------------

  // Fetches blob `hash` into `dest` (a file of `expected_size` bytes when complete), resuming a
  // partial file with a range request and starting over whenever the partial file cannot be
  // trusted. The body is streamed to disk, never held in memory; the transfer has the stall
  // limit instead of the overall one. On success `dest` holds
  // exactly expected_size bytes as sent; a file of that size already there is accepted without
  // a request (the caller verifies the hash). On failure `dest` is removed, or kept as a prefix
  // of the blob for the next attempt (connection lost, time limit, cancellation, short body).
  // An `observer` sees where writing starts and every byte written.
  Result<> DownloadBlob(std::stop_token stop, const std::string& hash, const std::string& dest,
                        std::int64_t expected_size, BlobObserver* observer = nullptr) const;

  // --- Uploads --------------------------------------------------------------------------------

  // Opens an upload session for a new version of a livery with its full file list.
  Result<api::UploadOpen> UploadOpen(std::stop_token stop, std::int64_t pool_id,
                                     const std::string& aircraft_folder,
                                     const std::string& livery_name,
                                     const std::vector<VersionFile>& files) const;
  // What the service already has of a session.
  Result<api::UploadStatus> UploadStatus(std::stop_token stop, const std::string& session_id) const;
  // Sends chunk `index` (from 0) of `chunk_count` of a blob; the bytes must stay alive for the
  // call. The transfer has the stall limit instead of the overall one. Not retried here.
  Result<> PutChunk(std::stop_token stop, const std::string& session_id, const std::string& hash,
                    std::int64_t index, std::int64_t chunk_count, std::string_view bytes) const;
  // Marks a blob complete after its chunks.
  Result<> CompleteBlob(std::stop_token stop, const std::string& session_id,
                        const std::string& hash, std::int64_t chunk_count) const;
  // Commits a session, creating the version. No body.
  Result<api::Commit> Commit(std::stop_token stop, const std::string& session_id) const;
  // Abandons a session. No body.
  Result<> Abort(std::stop_token stop, const std::string& session_id) const;

  const std::string Base;
  const TokenSource Token;
  const std::string Version;

 private:
  Client(std::string base, TokenSource token, std::string version,
         std::unique_ptr<platform::HttpClient> http, platform::FileSystem& fs);

  static Result<> decodeWith(const Answer& answer,
                             const std::function<Result<>(const base::Json&)>& read);
  // The common headers: User-Agent and, when authenticated, Authorization.
  void applyAuth(platform::HttpHeaders& headers, bool authenticated) const;
  // Sends a built request, keeping the body in the answer unless `sink` takes it.
  Result<Answer> send(std::stop_token stop, const platform::HttpRequest& request,
                      platform::HttpBodySink* sink) const;

  std::unique_ptr<platform::HttpClient> HTTP;
  platform::FileSystem& fs_;
};

}  // namespace crv::api
