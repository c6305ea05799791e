#pragma once

// Test helpers shared by every room's tests.

#include <string>
#include <string_view>

#include "platform/fs.h"

namespace crv::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes. path() is in this build's native form.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative path written with "/".
  std::string Join(std::string_view rel) const;
  // Writes a file (creating parent folders) and returns its full path.
  std::string WriteFile(std::string_view rel, std::string_view content) const;
  // The content of a file, or "<missing>" when it cannot be read.
  std::string ReadFile(std::string_view rel) const;
  bool Exists(std::string_view rel) const;

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace crv::testing
