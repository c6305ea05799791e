// The service client's blob transfers, for bench/download.sh, which runs them beside curl on
// the same data in the same run:
//
//   download_bench download URL TOKEN HASH SIZE DEST
//       DownloadBlob of one blob into DEST (removed first).
//   download_bench upload URL TOKEN POOL FILE HASH DESCRIPTION
//       Opens an upload session for FILE (whose SHA-256 is HASH) and a description file, sends
//       FILE in 50 MiB chunks with PutChunk (one chunk buffer, read from the file) and aborts
//       the session, so the service keeps nothing.
//
// Each prints key=value lines: seconds of the transfer, bytes moved, and the growth of the
// process's peak resident memory over the transfer in KiB.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "api/client.h"
#include "bench_support.h"
#include "base/version.h"
#include "platform/fs.h"
#include "platform/sha256.h"

namespace {

using crv::api::Client;
constexpr std::int64_t kChunk = 52'428'800;

using crv::bench::PeakKiB;

int Usage() {
  std::fprintf(stderr,
               "usage: download_bench download URL TOKEN HASH SIZE DEST\n"
               "       download_bench upload URL TOKEN POOL FILE HASH DESCRIPTION\n");
  return 2;
}

int Report(const char* what, double seconds, std::int64_t bytes, long before_kib) {
  std::printf("%s_seconds=%.3f\n%s_bytes=%lld\n%s_rss_growth_kib=%ld\n", what, seconds, what,
              static_cast<long long>(bytes), what, PeakKiB() - before_kib);
  return 0;
}

int Download(int argc, char** argv) {
  if (argc != 7) return Usage();
  const std::string token = argv[3];
  auto client = Client::New(
      argv[2], [&] { return token; }, crv::kVersion, crv::platform::RealFileSystem());
  const std::int64_t size = std::atoll(argv[5]);
  std::remove(argv[6]);
  const long before = PeakKiB();
  const auto start = std::chrono::steady_clock::now();
  auto r = client->DownloadBlob(std::stop_token(), argv[4], argv[6], size);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!r) {
    std::fprintf(stderr, "download_bench: %s\n", r.error().text().c_str());
    return 1;
  }
  return Report("download", took.count(), size, before);
}

int Upload(int argc, char** argv) {
  if (argc != 8) return Usage();
  const std::string token = argv[3];
  auto client = Client::New(
      argv[2], [&] { return token; }, crv::kVersion, crv::platform::RealFileSystem());
  const std::int64_t pool = std::atoll(argv[4]);
  const std::string file = argv[5], hash = argv[6];
  std::ifstream in(file, std::ios::binary);
  std::ifstream desc_in(argv[7], std::ios::binary);
  const std::string description((std::istreambuf_iterator<char>(desc_in)), {});
  in.seekg(0, std::ios::end);
  const std::int64_t size = in.tellg();
  in.seekg(0);

  auto opened = client->UploadOpen(std::stop_token(), pool, "A-10CII", "Bench upload",
                                   {{"description.lua", crv::platform::Sha256Hex(description),
                                     static_cast<std::int64_t>(description.size())},
                                    {"textures/big.dds", hash, size}});
  if (!opened) {
    std::fprintf(stderr, "download_bench: open: %s\n", opened.error().text().c_str());
    return 1;
  }
  const std::int64_t chunks = size == 0 ? 1 : (size + kChunk - 1) / kChunk;
  const long before = PeakKiB();
  const auto start = std::chrono::steady_clock::now();
  std::string buffer;
  for (std::int64_t i = 0; i < chunks; ++i) {
    const std::int64_t n = std::min(kChunk, size - i * kChunk);
    buffer.resize(static_cast<std::size_t>(n));
    in.read(buffer.data(), n);
    auto r = client->PutChunk(std::stop_token(), opened->SessionID, hash, i, chunks, buffer);
    if (!r) {
      std::fprintf(stderr, "download_bench: chunk %lld: %s\n", static_cast<long long>(i),
                   r.error().text().c_str());
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  (void)client->Abort(std::stop_token(), opened->SessionID);
  return Report("upload", took.count(), size, before);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "download") return Download(argc, argv);
  if (mode == "upload") return Upload(argc, argv);
  return Usage();
}
