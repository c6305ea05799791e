// Manifest building speed. Driven by bench/manifest.sh, which compares the figures with
// `openssl speed`, `sha256sum` and `find` measured in the same run.
//
//   manifest_bench generate DIR BYTES SEED   writes a livery-like tree of about BYTES bytes
//   manifest_bench build DIR [ROUNDS]        an uncached Build on one hashing thread, one on
//                                            all, then ROUNDS cached rebuilds
//   manifest_bench cache ENTRIES             encodes and decodes a file cache of ENTRIES
//                                            entries, and one of a tenth of that size
//
// `build` prints key=value lines: files, bytes, build_seconds (uncached, all threads),
// hash_bytes_per_second, one_thread_hash_bytes_per_second and cached_seconds (the fastest
// cached rebuild). `cache` prints encode_seconds,
// decode_seconds and parse_seconds (the fastest of three rounds; encoding is the cache to the
// JSON text of the state file, decoding that text back to a cache, of which parsing is the text
// to a JSON value), each also for the tenth (small_...).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "manifest/manifest.h"
#include "platform/fs.h"

namespace {

using crv::platform::RealFileSystem;

// splitmix64: fast, deterministic filler; the content only has to be distinct, not random.
struct Rng {
  std::uint64_t s;
  std::uint64_t Next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::int64_t Between(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
};

const char* const kAircraftNames[] = {"F-16C_50",      "FA-18C_hornet", "A-10C_2",
                                      "AH-64D_BLK_II", "Mi-24P",        "F-14B"};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "manifest_bench: %s\n", what.c_str());
  std::exit(1);
}

void WriteRandomFile(const std::string& path, std::int64_t size, Rng& rng) {
  auto f = RealFileSystem().CreateExclusive(path, 0644);
  if (!f) Die(f.error().text());
  std::string chunk(std::min<std::int64_t>(size, 1 << 20), '\0');
  for (std::int64_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size()));
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      const std::uint64_t v = rng.Next();
      std::memcpy(chunk.data() + i, &v, 8);
    }
    if (auto r = (*f)->Write(std::string_view(chunk).substr(0, n)); !r) Die(r.error().text());
    left -= static_cast<std::int64_t>(n);
  }
  if (auto r = (*f)->Close(); !r) Die(r.error().text());
}

// Liveries of about 20-60 MB each: one or two large textures of 4-40 MB, and 40-120 small
// files (Lua scripts of a few KB, PNG and DDS files of up to 2 MB).
int Generate(const std::string& dir, std::int64_t target, std::uint64_t seed) {
  Rng rng{seed};
  std::int64_t total = 0;
  int files = 0;
  for (int livery = 0; total < target; ++livery) {
    const std::string folder = crv::base::path::Join(dir, "Liveries", kAircraftNames[livery % 6],
                                                     "Squadron skin " + std::to_string(livery));
    if (auto r = RealFileSystem().MakeDirs(crv::base::path::Join(folder, "textures"), 0755); !r) {
      Die(r.error().text());
    }
    auto add = [&](const std::string& rel, std::int64_t size) {
      WriteRandomFile(crv::base::path::Join(folder, rel), size, rng);
      total += size;
      ++files;
    };
    add("description.lua", rng.Between(1'000, 4'000));
    const int large = static_cast<int>(rng.Between(1, 2));
    for (int i = 0; i < large; ++i) {
      add("textures/body_" + std::to_string(i) + ".dds", rng.Between(4'000'000, 40'000'000));
    }
    const int small = static_cast<int>(rng.Between(40, 120));
    for (int i = 0; i < small; ++i) {
      const std::int64_t kind = rng.Between(0, 9);
      if (kind < 4) {
        add("lua_" + std::to_string(i) + ".lua", rng.Between(500, 16'000));
      } else if (kind < 7) {
        add("textures/decal_" + std::to_string(i) + ".png", rng.Between(8'000, 512'000));
      } else {
        add("textures/part_" + std::to_string(i) + ".dds", rng.Between(64'000, 2'000'000));
      }
    }
  }
  std::printf("files=%d\nbytes=%lld\n", files, static_cast<long long>(total));
  return 0;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int Build(const std::string& dir, int rounds) {
  using Clock = std::chrono::steady_clock;
  auto& fs = RealFileSystem();
  // One hashing thread first, for reference: the speed of a build that hashes one file at a
  // time.
  auto start = Clock::now();
  auto one = crv::manifest::Build(dir, nullptr, fs, {.threads = 1});
  const double one_thread_seconds = Seconds(Clock::now() - start);
  if (!one) Die(one.error().text());

  start = Clock::now();
  auto m = crv::manifest::Build(dir, nullptr, fs);
  const double build_seconds = Seconds(Clock::now() - start);
  if (!m) Die(m.error().text());
  if (m->Hash() != one->Hash()) Die("one thread and all gave other manifest hashes");

  // The cache a previous build would have left, then rebuilds over the unchanged tree.
  crv::manifest::Cache cache;
  for (const auto& f : m->Files) cache[f.Path] = f;
  double cached_seconds = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    auto again = crv::manifest::Build(dir, &cache, fs);
    cached_seconds = std::min(cached_seconds, Seconds(Clock::now() - t0));
    if (!again) Die(again.error().text());
    if (again->Hash() != m->Hash()) Die("cached rebuild gave another manifest hash");
  }
  const auto total = static_cast<double>(m->Total);
  std::printf(
      "files=%zu\nbytes=%lld\nbuild_seconds=%.6f\nhash_bytes_per_second=%.0f\n"
      "one_thread_hash_bytes_per_second=%.0f\ncached_seconds=%.6f\nmanifest_hash=%s\n",
      m->Files.size(), static_cast<long long>(m->Total), build_seconds, total / build_seconds,
      total / one_thread_seconds, cached_seconds, m->Hash().c_str());
  return 0;
}

struct CodecTimes {
  double encode = 1e9;  // the cache to the JSON text
  double decode = 1e9;  // the JSON text to the cache: parse + unmarshal
  double parse = 1e9;   // of that, the text to a JSON value (base::ParseJson)
};

// A cache of `entries` entries as a shared livery's would be, its JSON text as the state file
// holds it, and back; the fastest of three rounds each.
CodecTimes CacheCodec(int entries) {
  using Clock = std::chrono::steady_clock;
  static constexpr char kHex[] = "0123456789abcdef";
  Rng rng{static_cast<std::uint64_t>(entries)};
  crv::manifest::Cache cache;
  for (int i = 0; i < entries; ++i) {
    crv::manifest::File f;
    f.Path =
        "textures/" + std::string(kAircraftNames[i % 6]) + "/part_" + std::to_string(i) + ".dds";
    for (int k = 0; k < 64; ++k) f.Hash.push_back(kHex[rng.Next() % 16]);
    f.Size = rng.Between(500, 40'000'000);
    f.ModTime = 1'700'000'000'000'000'000LL + rng.Between(0, 1'000'000'000'000'000LL);
    cache[f.Path] = f;
  }
  CodecTimes t;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    crv::base::JsonWriter out(1, crv::base::JsonEscape::kHtmlSafe);
    crv::manifest::WriteCache(out, cache);
    const std::string text = out.Take();
    const auto t1 = Clock::now();
    auto json = crv::base::ParseJson(text);
    const auto t2 = Clock::now();
    if (!json) Die(json.error().text());
    auto back = crv::manifest::UnmarshalCache(*json);
    const auto t3 = Clock::now();
    if (!back) Die(back.error().text());
    if (*back != cache) Die("the decoded cache differs from the encoded one");
    t.encode = std::min(t.encode, Seconds(t1 - t0));
    t.decode = std::min(t.decode, Seconds(t3 - t1));
    t.parse = std::min(t.parse, Seconds(t2 - t1));
  }
  return t;
}

int CacheBench(int entries) {
  const CodecTimes small = CacheCodec(entries / 10);
  const CodecTimes large = CacheCodec(entries);
  std::printf(
      "entries=%d\nencode_seconds=%.6f\ndecode_seconds=%.6f\nparse_seconds=%.6f\n"
      "small_entries=%d\nsmall_encode_seconds=%.6f\nsmall_decode_seconds=%.6f\n"
      "small_parse_seconds=%.6f\n",
      entries, large.encode, large.decode, large.parse, entries / 10, small.encode, small.decode,
      small.parse);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "generate") {
    return Generate(args[1], std::stoll(args[2]), std::stoull(args[3]));
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == "build") {
    return Build(args[1], args.size() == 3 ? std::stoi(args[2]) : 5);
  }
  if (args.size() == 2 && args[0] == "cache") return CacheBench(std::stoi(args[1]));
  std::fprintf(stderr,
               "usage: manifest_bench generate DIR BYTES SEED\n"
               "       manifest_bench build DIR [ROUNDS]\n"
               "       manifest_bench cache ENTRIES\n");
  return 2;
}
