// The settings file: whatever "config.json" holds, loading it returns settings or a failure,
// never ends the process, and never rewrites a file it refused.

#include "config/config.h"
#include "fuzz_support.h"
#include "memory_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace crv;
  static const std::string path = [] {
    setenv("CRV_AGENT_DIR", (fuzz::ScratchDir() + "/agent").c_str(), 1);
    setenv("XDG_DATA_HOME", (fuzz::ScratchDir() + "/data").c_str(), 1);
    return config::Dir() + "/config.json";
  }();
  const std::string text(fuzz::Text(data, size));
  fuzz::MemoryFiles files;
  files.files[path] = text;
  auto cfg = config::Config::Load(fuzz::ScratchDir() + "/agent", files);
  if (!cfg) {
    fuzz::Check(files.files.size() == 1 && files.files[path] == text,
                "a refused settings file is left as it is");
    return 0;
  }
  const config::Config& c = **cfg;
  fuzz::Check(c.PollMinutes >= 2 && c.PollMinutes <= 1440, "poll_minutes is repaired into range");
  fuzz::Check(c.UIPort >= 1024 && c.UIPort <= 65535, "ui_port is repaired into range");
  fuzz::Check(config::ValidServerURL(c.ServerURL).has_value(), "the server URL in use is allowed");
  return 0;
}
