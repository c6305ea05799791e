/*
 * Gives a test its own folder under the system's temporary directory, removed with the object, and
 * environment changes that are undone at the end of a scope. Paths are kept as cleaned UTF-8
 * strings and turned into filesystem paths by U8 at each use.
 */
#include "testing/temp_dir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/path.h"
#include "platform/host.h"

namespace crv::testing {
namespace fs = std::filesystem;

namespace {
// Goes through char8_t because Windows would read plain char in the current code page and garble
// names outside ASCII.
fs::path U8(std::string_view s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}
}  // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The counter separates folders made within the same clock tick of one process.
  fs::path p = fs::temp_directory_path() /
               ("crv-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(p);
  const std::u8string u8 = p.u8string();
  path_ = base::path::Clean(std::string(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload does not throw on a failed removal, which would end the process from a
  // destructor.
  fs::remove_all(U8(path_), ec);
}

std::string TempDir::Join(std::string_view rel) const {
  return base::path::Join(path_, base::path::FromSlash(rel));
}

std::string TempDir::WriteFile(std::string_view rel, std::string_view content) const {
  const std::string full = Join(rel);
  // Lets `rel` name a nested file: "a/b/c.txt" creates a/b first.
  fs::create_directories(U8(full).parent_path());
  std::ofstream out(U8(full), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return full;
}

std::string TempDir::ReadFile(std::string_view rel) const {
  std::ifstream in(U8(Join(rel)), std::ios::binary);
  // Tells a file that cannot be opened from an empty one, which gives "".
  if (!in) return "<missing>";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempDir::Exists(std::string_view rel) const {
  std::error_code ec;
  return fs::exists(U8(Join(rel)), ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (auto old = platform::GetEnv(name_)) {
    had_ = true;
    old_ = *old;
  }
  if (value == nullptr) {
    platform::UnsetEnv(name_);
  } else {
    platform::SetEnv(name_, value);
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was not set before is removed again, not left behind with an empty value.
  if (had_) {
    platform::SetEnv(name_, old_);
  } else {
    platform::UnsetEnv(name_);
  }
}

}  // namespace crv::testing
