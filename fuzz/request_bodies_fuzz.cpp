// The control server's request bodies: whatever a page posts to the two routes that read a
// body, the answer is the route's own, with a plain-text reason when it refuses.

#include "agent_fixture.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace crv;
  fuzz::AgentFixture& agent = fuzz::AgentFixture::Get();
  for (const char* route : {"/api/roots/toggle", "/api/share"}) {
    const ui::HttpRequest req = ui::MemoryRequest(
        "POST", route, {{"Host", agent.host}, {"X-Requested-With", "crv-agent"}},
        std::string(fuzz::Text(data, size)));
    ui::HttpResponse res;
    agent.handler(req, res);
    fuzz::Check(res.status == 200 || res.status == 400 || res.status == 500,
                "a body is answered 200, 400 or 500");
    fuzz::Check(!res.body.empty() && res.body.back() == '\n', "every answer ends its line");
  }
  return 0;
}
