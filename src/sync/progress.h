#pragma once

// What a step of the sync cycle may tell the engine while it works. The engine implements it
// over its status record; a step receives it through its constructor and never reaches the
// engine any other way. Every call takes the engine lock for a short field update only.

#include <cstdint>
#include <string>

namespace crv::sync {

class Progress {
 public:
  virtual ~Progress() = default;
  // Sets the status's activity text ("downloading ...", "uploading ...").
  virtual void SetActivity(const std::string& text) = 0;
  // Adds to the status's byte counters; they only grow.
  virtual void AddBytesDown(std::int64_t n) = 0;
  virtual void AddBytesUp(std::int64_t n) = 0;
};

}  // namespace crv::sync
