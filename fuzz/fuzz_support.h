#pragma once

// What every fuzz target shares: a check that ends the run as a finding when a promise of the
// code under test is broken, and a scratch folder on disk for the code that needs one.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace crv::fuzz {

// The input as text.
inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken promise is a finding like a crash: the fuzzer keeps the input that caused it.
inline void Check(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

// A fresh folder under the system's temporary folder, made once per process on first use. A
// fuzz run ends by being stopped and leaves it for the system to clear; a replay removes it.
std::string ScratchDir();
// Removes the scratch folder if it was made.
void RemoveScratchDir();

}  // namespace crv::fuzz
