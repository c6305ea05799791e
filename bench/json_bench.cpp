// Decoding speed of hostile JSON bodies, for bench/hostile_body.sh. Prints key=value lines, each
// the best of several rounds, in seconds:
//   object_<n>     ParseJson of an object with n members ("k0":0, ...), about 14 bytes each
//   array_<n>      ParseJson of an array of the same byte size (the linear peer)
//   library_<n>    the JSON library's own ordered parse of the same object (the builder the agent
//                  used before, whose key look-up is quadratic)
//   overflow       ParseJson of an integer of 500,000 digits (refused as out of range)
// usage: json_bench [N...]   (default: 10000 70000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

template <class F>
double Best(int rounds, F f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

std::string Object(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

std::string ArrayOfSize(std::size_t bytes) {
  std::string s = "[";
  while (s.size() + 8 < bytes) s += s.size() == 1 ? "1234567" : ",1234567";
  return s + "]";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10'000, 70'000};
  for (const int n : sizes) {
    const std::string object = Object(n);
    const std::string array = ArrayOfSize(object.size());
    const int rounds = n > 20'000 ? 3 : 5;
    std::printf("bytes_%d=%zu\n", n, object.size());
    std::printf("object_%d=%.6f\n", n, Best(rounds, [&] {
                  if (!crv::base::ParseJson(object)) std::abort();
                }));
    std::printf("array_%d=%.6f\n", n, Best(rounds, [&] {
                  if (!crv::base::ParseJson(array)) std::abort();
                }));
    std::printf("library_%d=%.6f\n", n, Best(1, [&] {
                  if (crv::base::Json::parse(object).size() != static_cast<std::size_t>(n)) std::abort();
                }));
  }
  const std::string huge(500'000, '9');
  std::printf("overflow=%.6f\n", Best(3, [&] {
                if (crv::base::ParseJson(huge)) std::abort();
              }));
  return 0;
}
