// The request and answer shapes shared by the HTTP server and the handlers. The server stays
// generic: handlers decide how a request body is read (into memory, into a file, or not at all)
// and answer either with bytes in memory or with a slice of a file that the server streams.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_error.h"

namespace crv::devservice {

namespace http = boost::beast::http;

struct Request {
  http::verb method = http::verb::unknown;
  std::string method_text;
  std::string target;  // as received, with the query
  std::string path;    // the target up to "?"
  std::string query;   // after "?", empty when none
  http::fields headers;

  // The header's value, or empty when absent.
  std::string Header(std::string_view name) const;
};

enum class BodyError {
  kTooLarge,  // the body is longer than the handler's limit
  kBroken,    // the connection failed while reading, or a file could not be written
};

// Reads the current request's body. Only one Read call per request.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::expected<std::string, BodyError> ReadAll(std::uint64_t limit) = 0;
  // Streams the body into `file` (created or truncated) and returns its length.
  virtual std::expected<std::uint64_t, BodyError> ReadToFile(const std::filesystem::path& file,
                                                             std::uint64_t limit) = 0;
  // Reads the body no faster than `bytes_per_second` (a slow line, for tests). Call before
  // reading.
  virtual void Pace(std::uint64_t bytes_per_second) = 0;
};

struct FileSlice {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;               // sent when `file` is empty
  std::optional<FileSlice> file;  // streamed from disk with a fixed buffer
  // Test faults: send only this many body bytes (the announced length stays), then drop the
  // connection; flip the bits of the first body byte.
  std::optional<std::uint64_t> cut_after;
  bool corrupt = false;
  std::uint64_t pace = 0;  // send the body at this many bytes per second; 0: at full speed
  bool close = false;      // end the connection after this answer

  void SetHeader(std::string name, std::string value);
  std::uint64_t BodyLength() const { return file ? file->length : body.size(); }
};

Response JsonResponse(unsigned status, const nlohmann::json& body);
// {"detail": detail} with the given status.
Response ErrorResponse(unsigned status, std::string_view detail);
Response ErrorResponse(const ApiError& error);
Response HtmlResponse(unsigned status, std::string html);

}  // namespace crv::devservice
