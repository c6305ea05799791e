// The sync state file: whatever "state.json" holds, loading it gives a state (a damaged file set
// aside whole), and a state that loaded saves a file that loads again to the same state.

#include "fuzz_support.h"
#include "memory_files.h"
#include "state/state.h"

namespace {

constexpr char kDir[] = "/crv-fuzz/agent";
const std::string kPath = std::string(kDir) + "/state.json";

// Loads `text` as the state file and saves it back; the saved bytes, or none when the file was
// set aside.
std::optional<std::string> LoadAndSave(const std::string& text) {
  using namespace crv;
  fuzz::MemoryFiles files;
  files.files[kPath] = text;
  auto st = state::State::Load(kDir, files);
  fuzz::Check(st.has_value(), "a state file that can be read always loads");
  if (!files.files.contains(kPath)) {
    fuzz::Check(files.files[kPath + ".corrupt"] == text, "a damaged file is set aside whole");
    return std::nullopt;
  }
  (*st)->lock();
  auto saved = (*st)->Save();
  (*st)->unlock();
  fuzz::Check(saved.has_value(), "a loaded state saves");
  return files.files[kPath];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto saved = LoadAndSave(std::string(crv::fuzz::Text(data, size)));
  if (!saved) return 0;
  auto again = LoadAndSave(*saved);
  crv::fuzz::Check(again.has_value(), "a saved state loads without being set aside");
  crv::fuzz::Check(*again == *saved, "a saved state saves the same bytes again");
  return 0;
}
