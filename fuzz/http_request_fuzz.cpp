// A raw connection to the control server: whatever bytes a local program sends, the parser,
// the host check, the guard and the router answer them, and every answer is well framed.

#include "agent_fixture.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace crv;
  fuzz::AgentFixture& agent = fuzz::AgentFixture::Get();
  const std::string out = ui::ServeBytes(fuzz::Text(data, size), agent.handler);
  fuzz::Check(out.empty() || out.starts_with("HTTP/1.1 ") || out.starts_with("HTTP/1.0 "),
              "the server writes only answers");
  return 0;
}
