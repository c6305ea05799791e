// Content-addressed blob storage on disk: every blob is a file named by its SHA-256 under
// <root>/<first two hex digits>/. Blobs are written to a temporary file, verified, and renamed
// into place, so a blob file that exists is always complete and never changes afterwards;
// readers need no lock. Content is streamed with a fixed buffer, never held whole in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crv::devservice {

struct BlobInfo {
  std::string hash;
  std::int64_t size = 0;
};

struct AssembleError {
  // True when the parts were read fully but do not form the promised blob (wrong hash or size),
  // false for a failure to read or write.
  bool mismatch = false;
  std::string message;
};

class BlobStore {
 public:
  explicit BlobStore(std::filesystem::path root);

  // Creates the folders and clears temporary files left by an earlier run.
  std::expected<void, std::string> Init();

  std::filesystem::path PathOf(std::string_view hash) const;
  // The blob's size, or none when the store does not hold it (or the hash is malformed).
  std::optional<std::int64_t> SizeOf(std::string_view hash) const;
  bool Has(std::string_view hash) const { return SizeOf(hash).has_value(); }
  // Forgets a blob (for tests that need the upload of a content an earlier test stored); a
  // reader that has it open goes on reading the old file. False when the store does not hold it.
  bool Remove(std::string_view hash);

  // Copies a file into the store under its content hash.
  std::expected<BlobInfo, std::string> ImportFile(const std::filesystem::path& source);
  std::expected<BlobInfo, std::string> ImportBytes(std::string_view bytes);

  // Concatenates `parts` in order into the blob `hash`, which must come out with exactly that
  // hash and size; otherwise nothing is stored.
  std::expected<BlobInfo, AssembleError> Assemble(const std::vector<std::filesystem::path>& parts,
                                                  std::string_view hash, std::int64_t size);

 private:
  std::filesystem::path NewTempPath() const;
  std::expected<void, std::string> Place(const std::filesystem::path& temp,
                                         std::string_view hash);

  std::filesystem::path root_;
};

}  // namespace crv::devservice
