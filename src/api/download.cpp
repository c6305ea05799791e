// Resumable blob download.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "api/client.h"
#include "base/quote.h"

namespace crv::api {
namespace {

// New files get the ordinary permissions: owner read and write, others read.
constexpr int kFileMode = 0644;

// Where the answer of a blob request goes: a success answer (200, or 206 starting where the
// partial file ends) into the destination file, any other answer into memory for decode.
class BlobSink final : public platform::HttpBodySink {
 public:
  BlobSink(platform::FileSystem& fs, const std::string& dest, std::int64_t offset,
           std::int64_t expected, BlobObserver* observer)
      : fs_(fs), dest_(dest), offset_(offset), expected_(expected), observer_(observer),
        capped_(other_) {}

  Result<> OnHead(const platform::HttpHead& head) override {
    if (head.status == 200) {
      offset_ = 0;
      if (auto r = fs_.WriteFile(dest_, "", kFileMode); !r) return r;
    } else if (head.status == 206) {
      const std::string* range = platform::FindHeader(head.headers, "Content-Range");
      const std::string value = range != nullptr ? *range : "";
      const auto start = parseContentRange(value);
      if (!start || *start != offset_) {
        (void)fs_.RemoveFile(dest_);
        return Fail(
            fmt::format("unexpected Content-Range {}; restarting download", base::Quote(value)));
      }
    } else {
      to_file_ = false;
      return {};
    }
    to_file_ = true;
    auto file = fs_.OpenAppend(dest_, kFileMode);
    if (!file) return Fail(file.error());
    file_ = std::move(*file);
    if (observer_ != nullptr) observer_->OnStart(offset_);
    return {};
  }

  Result<bool> OnBody(std::string_view bytes) override {
    if (!to_file_) return capped_.OnBody(bytes);
    const std::int64_t room = expected_ - offset_ - copied_;
    const bool too_long = static_cast<std::int64_t>(bytes.size()) > room;
    if (too_long) bytes = bytes.substr(0, static_cast<std::size_t>(room));
    if (auto r = file_->Append(bytes); !r) return Fail(r.error());
    if (observer_ != nullptr) observer_->OnBytes(bytes);
    copied_ += static_cast<std::int64_t>(bytes.size());
    // A body of exactly the expected size is read to its end, so that the connection stays
    // open for the next blob; only bytes beyond it make the transfer stop.
    return !too_long;
  }

  // Closes the file; what was received is already written, so a partial file holds every
  // byte that arrived.
  void Close() { file_.reset(); }

  bool to_file() const { return to_file_; }
  std::int64_t offset() const { return offset_; }
  std::int64_t copied() const { return copied_; }
  const std::string& other_body() const { return other_; }

 private:
  platform::FileSystem& fs_;
  const std::string& dest_;
  std::int64_t offset_;
  const std::int64_t expected_;
  BlobObserver* const observer_;
  bool to_file_ = false;
  std::unique_ptr<platform::AppendFile> file_;
  std::int64_t copied_ = 0;
  std::string other_;
  // Answers that are not written to the file are read like every other answer.
  CappedBody capped_;
};

}  // namespace

std::optional<std::int64_t> parseContentRange(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                            value.front() == '\r' || value.front() == '\n')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::string_view digits = value.substr(0, dash);
  // A leading "+" is taken as a decimal parser takes it; a "-" would have been the first dash.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

Result<> Client::DownloadBlob(std::stop_token stop, const std::string& hash,
                              const std::string& dest, std::int64_t expected_size,
                              BlobObserver* observer) const {
  std::int64_t offset = 0;
  bool exists = false;
  if (auto info = fs_.Stat(dest)) {
    exists = true;
    offset = info->size;
  }
  if (exists && offset > expected_size) {
    (void)fs_.RemoveFile(dest);
    exists = false;
    offset = 0;
  }
  if (exists && offset == expected_size) return {};

  platform::HttpHeaders extra;
  if (offset > 0) extra.emplace_back("Range", fmt::format("bytes={}-", offset));
  BlobSink sink(fs_, dest, offset, expected_size, observer);
  auto answer =
      Do(std::move(stop), "GET", "/api/v1/agent/blobs/" + hash, nullptr, true, extra, &sink);
  sink.Close();
  if (!answer) return Fail(answer.error());
  if (!sink.to_file()) {
    if (answer->status == 416 || offset > 0) (void)fs_.RemoveFile(dest);
    answer->body = sink.other_body();
    return decode(*answer);
  }
  const std::int64_t got = sink.offset() + sink.copied();
  if (got != expected_size) {
    return Fail(fmt::format("short download: got {} of {} bytes", got, expected_size));
  }
  return {};
}

}  // namespace crv::api
