// Every record the service sends, the failure answers' detail, and the marker file of a livery
// folder: whatever the bytes, reading gives a record or a failure.

#include "api/client.h"
#include "api/error.h"
#include "api/records.h"
#include "dcs/marker.h"
#include "fuzz_support.h"
#include "memory_files.h"

namespace {

template <class Record>
void Read(const crv::api::Answer& answer) {
  Record record{};
  static_cast<void>(crv::api::Client::decode(answer, record));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace crv;
  const std::string text(fuzz::Text(data, size));

  api::Answer ok{200, {}, text};
  Read<api::LinkStart>(ok);
  Read<api::LinkResult>(ok);
  Read<api::Hello>(ok);
  Read<api::SyncResponse>(ok);
  Read<api::VersionFileList>(ok);
  Read<api::UploadOpen>(ok);
  Read<api::UploadStatus>(ok);
  Read<api::Commit>(ok);

  const int status = 400 + (size > 0 ? data[0] % 200 : 0);
  auto failed = api::Client::decode(api::Answer{status, {}, text});
  fuzz::Check(!failed && api::IsStatus(failed.error(), status), "a failure status is an Error");
  const api::Error e = api::NewError(status, text);
  fuzz::Check(e.Body == text, "the Error keeps the body as received");

  fuzz::MemoryFiles files;
  files.files[std::string("/livery/") + dcs::kMarkerFile] = text;
  if (auto marker = dcs::ReadMarker("/livery", files)) {
    fuzz::Check(marker->LiveryID != 0, "a marker read has a livery id");
  }
  return 0;
}
