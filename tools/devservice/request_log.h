// A bounded record of the requests agents sent, with the headers that matter to the protocol,
// so tests and demos can check what an agent actually put on the wire.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "http_types.h"
#include "json_fields.h"

namespace crv::devservice {

class RequestLog {
 public:
  explicit RequestLog(std::size_t capacity = 5000) : capacity_(capacity) {}

  void Add(const Request& req, unsigned status, std::int64_t device_id);
  // Entries oldest first; with `path_prefix`, only those whose path starts with it.
  Json List(std::string_view path_prefix = {}) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::deque<Json> entries_;
  std::size_t capacity_;
  std::int64_t next_seq_ = 1;
};

}  // namespace crv::devservice
