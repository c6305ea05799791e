/*
 * Writes new content to a temporary file, hashes it, and renames it to a path derived from the
 * hash. ImportFile, ImportBytes and Assemble differ in where the bytes come from and in what they
 * check, and all end in Place. Init has to succeed first, because the temporary files go into the
 * tmp folder it creates. Failures come back as values, and a failed call tries to take its
 * temporary file away.
 */
#include "blobs.h"

#include <fstream>
#include <system_error>

#include "encoding.h"
#include "sha256.h"

namespace crv::devservice {

namespace fs = std::filesystem;

namespace {

// 1 << 20 is 1,048,576 bytes. The callers hold the buffer in a vector, since an array of that size
// could exhaust a thread's stack.
constexpr std::size_t kCopyBuffer = 1 << 20;

// Streams `in` to `out` through `sha`; returns the number of bytes copied or a failure.
std::expected<std::int64_t, std::string> CopyHashing(std::istream& in, std::ostream& out,
                                                     Sha256& sha, std::vector<char>& buffer) {
  std::int64_t total = 0;
  while (in) {
    // The last read usually comes up short and puts the stream into a failed state, but gcount
    // still tells how much arrived. A file of 1,048,593 bytes gives 1,048,576 and then 17; those
    // 17 are processed before the loop condition ends the loop.
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto n = in.gcount();
    // Reached when the file is empty or its length is an exact multiple of the buffer: the read
    // then finds the end at once.
    if (n <= 0) break;
    sha.Update(buffer.data(), static_cast<std::size_t>(n));
    out.write(buffer.data(), n);
    if (!out) return std::unexpected(std::string("write failed"));
    total += n;
  }
  // Reaching the end sets eofbit and failbit, so testing the stream itself would report each
  // normal copy as a failure. badbit alone marks a real read error.
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return total;
}

}  // namespace

BlobStore::BlobStore(fs::path root) : root_(std::move(root)) {}

std::expected<void, std::string> BlobStore::Init() {
  std::error_code ec;
  fs::create_directories(root_ / "tmp", ec);
  if (ec) return std::unexpected("cannot create " + (root_ / "tmp").string() + ": " + ec.message());
  for (auto it = fs::directory_iterator(root_ / "tmp", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // A leftover that cannot be deleted does not make Init fail.
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
  return {};
}

// A hash starting with "ab12" lands in the folder "ab" under its full name. The text is not
// checked here, so a caller with a hash from outside must check it first, as SizeOf and Remove do.
fs::path BlobStore::PathOf(std::string_view hash) const {
  std::string h(hash);
  return root_ / h.substr(0, 2) / h;
}

std::optional<std::int64_t> BlobStore::SizeOf(std::string_view hash) const {
  if (!IsSha256Hex(hash)) return std::nullopt;
  std::error_code ec;
  auto size = fs::file_size(PathOf(hash), ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

bool BlobStore::Remove(std::string_view hash) {
  if (!IsSha256Hex(hash)) return false;
  std::error_code ec;
  return fs::remove(PathOf(hash), ec);
}

// The folder lies under root_, next to the blob folders, because a rename cannot move a file to
// another file system.
fs::path BlobStore::NewTempPath() const { return root_ / "tmp" / (RandomHex(12) + ".tmp"); }

// Takes over the temporary file: it is either renamed to its final name or removed, so callers
// have nothing to clean up after a failure here.
std::expected<void, std::string> BlobStore::Place(const fs::path& temp, std::string_view hash) {
  fs::path target = PathOf(hash);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (!ec) fs::rename(temp, target, ec);  // identical content may already be there: replace it
  // Covers both steps, as the rename is skipped when the folder could not be created and ec still
  // holds that first error.
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected("cannot store blob " + std::string(hash.substr(0, 12)) + ": " +
                           ec.message());
  }
  return {};
}

std::expected<BlobInfo, std::string> BlobStore::ImportFile(const fs::path& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + source.string());
  fs::path temp = NewTempPath();
  // The hash is taken from the bytes as they are copied, not from a second read, so it fits the
  // stored copy even if the source changes meanwhile.
  Sha256 sha;
  std::expected<std::int64_t, std::string> copied;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot create " + temp.string());
    std::vector<char> buffer(kCopyBuffer);
    copied = CopyHashing(in, out, sha, buffer);
    // Closing flushes what is still buffered, so a full disk may show up only now. The stream is
    // checked after this, and an earlier copy error is kept instead of being overwritten.
    out.close();
    if (copied && !out) copied = std::unexpected(std::string("write failed"));
  }
  if (!copied) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected("cannot import " + source.string() + ": " + copied.error());
  }
  std::string hash = sha.FinalHex();
  if (auto placed = Place(temp, hash); !placed) return std::unexpected(placed.error());
  return BlobInfo{hash, *copied};
}

std::expected<BlobInfo, std::string> BlobStore::ImportBytes(std::string_view bytes) {
  fs::path temp = NewTempPath();
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // One check covers opening, writing and closing, because a stream that failed once stays
    // failed.
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return std::unexpected("cannot write " + temp.string());
    }
  }
  std::string hash = Sha256Hex(bytes);
  if (auto placed = Place(temp, hash); !placed) return std::unexpected(placed.error());
  return BlobInfo{hash, static_cast<std::int64_t>(bytes.size())};
}

std::expected<BlobInfo, AssembleError> BlobStore::Assemble(const std::vector<fs::path>& parts,
                                                           std::string_view hash,
                                                           std::int64_t size) {
  fs::path temp = NewTempPath();
  // The flag tells the caller whether the parts were wrong or the disk failed. After a failed
  // Place the file is already gone, and removing it again does no harm.
  auto fail = [&](bool mismatch, std::string message) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(AssembleError{mismatch, std::move(message)});
  };
  // One hash runs across all parts, so it covers the joined content: "hello " and "world" give 11
  // bytes and the hash of "hello world".
  Sha256 sha;
  std::int64_t total = 0;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(false, "cannot create " + temp.string());
    std::vector<char> buffer(kCopyBuffer);
    for (const auto& part : parts) {
      std::ifstream in(part, std::ios::binary);
      if (!in) return fail(false, "cannot open " + part.string());
      auto copied = CopyHashing(in, out, sha, buffer);
      if (!copied) return fail(false, copied.error() + " for " + part.string());
      total += *copied;
    }
    out.close();
    if (!out) return fail(false, "write failed for " + temp.string());
  }
  std::string got = sha.FinalHex();
  // The size is compared before the hash, so missing bytes are reported as a count. With no parts
  // at all, total is 0 and only the empty blob can pass.
  if (total != size) {
    return fail(true, "received " + std::to_string(total) + " bytes, expected " +
                          std::to_string(size));
  }
  // Being equal to a computed hash also proves that the given one is well formed, which Place
  // needs to build the path.
  if (got != hash) return fail(true, "content hash is " + got.substr(0, 12));
  if (auto placed = Place(temp, hash); !placed) return fail(false, placed.error());
  return BlobInfo{std::string(hash), total};
}

}  // namespace crv::devservice
