// SHA-256 over bytes and files, written as 64 lower-case hexadecimal characters.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace crv::devservice {

// Incremental SHA-256. Feed any number of Update calls, then Final once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, std::size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // The digest in lower-case hex. The object cannot be updated afterwards.
  std::string FinalHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string Sha256Hex(std::string_view bytes);

// Streams the file through SHA-256 with a fixed buffer; the failure text names the file.
std::expected<std::string, std::string> HashFile(const std::filesystem::path& file);

// True for exactly 64 lower-case hexadecimal characters.
bool IsSha256Hex(std::string_view text);

}  // namespace crv::devservice
