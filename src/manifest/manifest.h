#pragma once

// Livery manifests: the list of a livery folder's files with their SHA-256 hashes and sizes,
// and the manifest hash over that list, which the service computes the same way for every
// livery version. Equal manifest hashes mean equal content.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "manifest/file.h"
#include "platform/fs.h"

namespace crv::manifest {

struct Manifest {
  std::vector<File> Files;  // sorted by Path in ascending byte order
  std::int64_t Total = 0;   // the sum of the sizes

  // The manifest hash of Files.
  std::string Hash() const;
};

// How Build runs.
struct BuildOptions {
  // Cancels the build: it then fails with a kCancelled failure within a second.
  std::stop_token stop;
  // How many files are hashed at once, each on a thread of its own (the calling thread among
  // them); 0 means one per core of the machine, or one when the calling thread is in background
  // mode. Memory in flight is one read buffer per thread.
  int threads = 0;
};

// The manifest of the livery folder `folder`. The folder itself must be a real folder (a link
// to one fails the build); below it, folders named .crv-tmp, desktop.ini, thumbs.db or .crv.json
// in any letter case, or whose name begins with ".crv", are skipped with their content. Every
// other entry that is not a folder counts as a file (links included, read through), except
// names that are in that set, begin with ".crv" or end with ".tmp" (letter case counts for
// both). Size and time come from the listing (for a link: from its target). An entry that
// counts as a file but is none (a named pipe, a socket, a device, a link to a folder) fails the
// build with a failure naming it; opening it never waits.
//
// With a `cache`, a file whose size and modification time equal those of its cache entry is
// taken from the cache without being read; every file hashed is stored into the cache. Any
// failure of the walk or of hashing ends the build; the failure returned, unchanged, is the
// first one in walk order (depth-first, names in byte order), and the cache then holds the
// files hashed before it. No partial manifest is returned. Contents are streamed, never held
// whole in memory. The result and the cache do not depend on `options.threads`.
Result<Manifest> Build(const std::string& folder, Cache* cache, platform::FileSystem& fs,
                       const BuildOptions& options = {});

// The SHA-256 of a file's content as 64 lower-case hexadecimal characters, or the failure to
// open or read it (also when it is not a regular file). The file is streamed and closed on
// every way out. With `stop`, a stop request ends the hashing within a block's read with a
// kCancelled failure.
Result<std::string> HashFile(const std::string& path, platform::FileSystem& fs,
                             const std::stop_token& stop);
Result<std::string> HashFile(const std::string& path, platform::FileSystem& fs);
// The same, reading through the caller's `buffer` (not empty), for a thread that hashes many
// files: fresh memory for every file costs page faults for every small one.
Result<std::string> HashFile(const std::string& path, platform::FileSystem& fs,
                             const std::stop_token& stop, std::span<char> buffer);

// The read buffer's size that keeps system calls rare and the data in the CPU's cache between
// being read and being hashed.
inline constexpr std::size_t kHashBlock = 256 * 1024;

// The manifest hash of a list of entries: SHA-256 of hashText (files), in lower-case hex.
std::string Hash(const std::vector<File>& files);

// The text the manifest hash is taken over: the (path, hash) pairs sorted by path, then hash,
// in byte order, written as a compact JSON array of two-element arrays, with only the escapes
// JSON needs (quotation mark, backslash, control characters, U+2028, U+2029) and every other
// character as its UTF-8 bytes. An empty list gives "[]".
std::string hashText(const std::vector<File>& files);

// Whether some entry's Path is description.lua in any letter case (only a file directly in
// the livery folder counts).
bool HasDescription(const Manifest& m);

}  // namespace crv::manifest
