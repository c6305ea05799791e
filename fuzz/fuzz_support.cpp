/*
 * Makes the scratch folder lazily and notes that in a flag, so that clean-up never creates a
 * folder merely to delete it.
 */
#include "fuzz_support.h"

#include <filesystem>
#include <random>

namespace crv::fuzz {

namespace {
bool made = false;
}  // namespace

std::string ScratchDir() {
  static const std::string dir = [] {
    made = true;
    std::random_device random;
    const auto path = std::filesystem::temp_directory_path() /
                      ("crv-fuzz-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path);
    return path.string();
  }();
  return dir;
}

void RemoveScratchDir() {
  if (!made) return;
  // With an error_code a failed removal is ignored instead of thrown.
  std::error_code ec;
  std::filesystem::remove_all(ScratchDir(), ec);
}

}  // namespace crv::fuzz
