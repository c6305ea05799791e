// The agent API under "/api/v1/agent/": linking, hello, sync with entity tags, version file
// lists, state and download reports, blob downloads with byte ranges, and chunked upload
// sessions. Also serves the link page at "/link", the address handed out with link codes.
#pragma once

#include <cstdint>

#include "blobs.h"
#include "http_types.h"
#include "link_page.h"
#include "links.h"
#include "router.h"
#include "store.h"
#include "uploads.h"

namespace crv::devservice {

class AgentApi {
 public:
  AgentApi(Store& store, BlobStore& blobs, UploadStore& uploads, LinkRegistry& links);

  // Answers one request. `device_id` is set to the authenticated device, when there is one.
  Response Handle(const Request& req, BodyReader& body, std::int64_t& device_id);

 private:
  Response LinkStart(Call& call);
  Response LinkPoll(Call& call);
  Response Hello(Call& call);
  Response Sync(Call& call);
  Response VersionFiles(Call& call);
  Response ReportState(Call& call);
  Response ReportDownload(Call& call);
  Response Blob(Call& call);
  Response UploadOpen(Call& call);
  Response UploadStatus(Call& call);
  Response PutChunk(Call& call);
  Response CompleteBlob(Call& call);
  Response Commit(Call& call);
  Response Abort(Call& call);

  Store& store_;
  BlobStore& blobs_;
  UploadStore& uploads_;
  LinkRegistry& links_;
  LinkPage link_page_;
  Router router_;
};

// Byte range of a "Range" header against a blob of `size` bytes.
struct ByteRange {
  enum class Kind { kWhole, kPartial, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// One "bytes=" range: "N-", "N-M" or "-S". Absent, malformed or multi-range headers give the
// whole blob, as HTTP allows a server to ignore them; a start at or past the end is
// unsatisfiable.
ByteRange ParseRange(std::string_view header, std::uint64_t size);

// True when an "If-None-Match" value (a list of tags, or "*") matches `etag`.
bool EtagMatches(std::string_view if_none_match, std::string_view etag);

}  // namespace crv::devservice
