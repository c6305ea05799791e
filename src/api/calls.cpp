// Link, hello, sync, version files and the two reports.

#include "api/client.h"

namespace crv::api {
namespace {

// Callers pass `rest` with its leading slash, and Client::New cuts trailing slashes off the base,
// so the joined URL has exactly one slash between them: Path("/sync") gives "/api/v1/agent/sync".
constexpr std::string_view kPrefix = "/api/v1/agent";

std::string Path(std::string_view rest) { return std::string(kPrefix) + std::string(rest); }

}  // namespace

Result<api::LinkStart> Client::LinkStart(std::stop_token stop, const std::string& device_name,
                                         const std::string& token_hash) const {
  const base::Json body{{"device_name", device_name}, {"token_hash", token_hash}};
  // The `api::` is needed: inside a member function the bare name LinkStart finds the method, not
  // the record. The same holds for Hello, UploadOpen, UploadStatus and Commit below.
  api::LinkStart out;
  if (auto r = json(std::move(stop), "POST", Path("/link/start"), &body, false, out); !r) {
    return Fail(r.error());
  }
  return out;
}

Result<std::optional<LinkResult>> Client::LinkPoll(std::stop_token stop,
                                                   const std::string& code) const {
  LinkResult out;
  // The code is escaped because it sits in the query, where a raw "&" or "+" would change its
  // meaning: "A+B" is sent as "A%2BB".
  if (auto r = json(std::move(stop), "GET", Path("/link/poll?code=" + QueryEscape(code)), nullptr,
                    false, out);
      !r) {
    return Fail(r.error());
  }
  // Both conditions must hold. A "linked" answer whose device id is 0 counts as still waiting, not
  // as a failure, so the caller simply polls again.
  if (out.Status == "linked" && out.DeviceID != 0) return out;
  return std::optional<LinkResult>();
}

Result<api::Hello> Client::Hello(std::stop_token stop,
                                 const std::vector<std::string>& variants) const {
  // The array is created up front so that an empty `variants` is still sent as [] and the field is
  // never missing.
  base::Json body{{"agent_version", Version}, {"dcs_variants", base::Json::array()}};
  for (const std::string& v : variants) body["dcs_variants"].push_back(v);
  api::Hello out;
  if (auto r = json(std::move(stop), "POST", Path("/hello"), &body, true, out); !r) {
    return Fail(r.error());
  }
  return out;
}

Result<SyncResponse> Client::Sync(std::stop_token stop, const std::string& etag) const {
  platform::HttpHeaders extra;
  if (!etag.empty()) extra.emplace_back("If-None-Match", etag);
  // Do is used instead of json because the status and the ETag header are needed, and json hands
  // back neither.
  auto answer = Do(std::move(stop), "GET", Path("/sync"), nullptr, true, extra);
  if (!answer) return Fail(answer.error());
  SyncResponse out;
  // This test must come before decode. A 304 is below 400 and normally has no body, so decode
  // would report success with an untouched record, which would look like an account without pools.
  if (answer->status == 304) {
    out.NotModified = true;
    out.ETag = etag;
    return out;
  }
  if (auto r = decode(*answer, out); !r) return Fail(r.error());
  // Stays empty when the service sends no ETag; a later Sync given that value then asks without a
  // condition.
  out.ETag = answer->Header("ETag");
  return out;
}

Result<std::vector<VersionFile>> Client::VersionFiles(std::stop_token stop,
                                                      std::int64_t version_id) const {
  VersionFileList out;
  if (auto r = json(std::move(stop), "GET",
                    Path("/versions/" + std::to_string(version_id) + "/files"), nullptr, true, out);
      !r) {
    return Fail(r.error());
  }
  // A member of a local is not moved by a plain return, so without std::move the whole list would
  // be copied.
  return std::move(out.Files);
}

Result<> Client::ReportState(std::stop_token stop, std::int64_t pool_id,
                             const std::vector<StateItem>& items) const {
  base::Json body{{"pool_id", pool_id}, {"items", base::Json::array()}};
  for (const StateItem& item : items) body["items"].push_back(ToJson(item));
  // No record is passed, so the body of a successful answer is ignored, whatever it holds.
  return json(std::move(stop), "POST", Path("/state"), &body, true);
}

Result<> Client::ReportDownload(std::stop_token stop, std::int64_t livery_id,
                                std::int64_t version_id, std::int64_t bytes) const {
  const base::Json body{{"livery_id", livery_id}, {"version_id", version_id}, {"bytes", bytes}};
  return json(std::move(stop), "POST", Path("/downloads"), &body, true);
}

Result<api::UploadOpen> Client::UploadOpen(std::stop_token stop, std::int64_t pool_id,
                                           const std::string& aircraft_folder,
                                           const std::string& livery_name,
                                           const std::vector<VersionFile>& files) const {
  base::Json body{{"pool_id", pool_id},
                  {"aircraft_folder", aircraft_folder},
                  {"livery_name", livery_name},
                  {"files", base::Json::array()}};
  for (const VersionFile& f : files) body["files"].push_back(ToJson(f));
  api::UploadOpen out;
  if (auto r = json(std::move(stop), "POST", Path("/uploads"), &body, true, out); !r) {
    return Fail(r.error());
  }
  return out;
}

Result<api::UploadStatus> Client::UploadStatus(std::stop_token stop,
                                               const std::string& session_id) const {
  api::UploadStatus out;
  if (auto r = json(std::move(stop), "GET", Path("/uploads/" + session_id), nullptr, true, out);
      !r) {
    return Fail(r.error());
  }
  return out;
}

Result<> Client::PutChunk(std::stop_token stop, const std::string& session_id,
                          const std::string& hash, std::int64_t index, std::int64_t chunk_count,
                          std::string_view bytes) const {
  // The request is built by hand because Do can only send a JSON body, while a chunk goes out as
  // raw bytes.
  platform::HttpRequest request;
  request.method = "PUT";
  // The index counts from 0 while X-Chunk-Total carries the full count: the last of 3 chunks is
  // sent as ".../chunks/2" with a total of 3.
  request.url =
      Base + Path("/uploads/" + session_id + "/blobs/" + hash + "/chunks/" + std::to_string(index));
  request.body = bytes;
  request.limit = platform::TimeLimit::kStall;
  request.headers = {{"Content-Type", "application/octet-stream"},
                     {"X-Chunk-Total", std::to_string(chunk_count)}};
  // Must follow the assignment above, which replaces the whole header list and would wipe out
  // User-Agent and Authorization.
  applyAuth(request.headers, true);
  // Without a sink the answer's body is kept, so decode can put the service's error text into the
  // failure.
  auto answer = send(std::move(stop), request, nullptr);
  if (!answer) return Fail(answer.error());
  return decode(*answer);
}

Result<> Client::CompleteBlob(std::stop_token stop, const std::string& session_id,
                              const std::string& hash, std::int64_t chunk_count) const {
  const base::Json body{{"chunk_count", chunk_count}};
  return json(std::move(stop), "POST",
              Path("/uploads/" + session_id + "/blobs/" + hash + "/complete"), &body, true);
}

Result<api::Commit> Client::Commit(std::stop_token stop, const std::string& session_id) const {
  api::Commit out;
  // If the service answers with success but an empty body, `out` is returned just as it was
  // constructed, and the call still succeeds.
  if (auto r = json(std::move(stop), "POST", Path("/uploads/" + session_id + "/commit"), nullptr,
                    true, out);
      !r) {
    return Fail(r.error());
  }
  return out;
}

Result<> Client::Abort(std::stop_token stop, const std::string& session_id) const {
  return json(std::move(stop), "DELETE", Path("/uploads/" + session_id), nullptr, true);
}

}  // namespace crv::api
