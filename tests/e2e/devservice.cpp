/*
 * Runs the service as a child process on a port the system picks, learns its address from the
 * first output line, and sends admin calls there.
 */
#include "devservice.h"

namespace crv::e2e {

using namespace std::chrono_literals;

DevService::DevService() {
  const std::string bin = CRV_DEVSERVICE_BIN;
  if (bin.empty()) return;
  process_ = std::make_unique<Process>(
      Process::Start({bin, "--listen", "127.0.0.1:0", "--data", data_ / "data"}, {}));
  Eventually(
      [&] {
        const std::string out = process_->Stdout();
        const std::string prefix = "listening on ";
        // Without the newline check, output read mid-line could cut the port short, giving :80 for
        // :8080; returning false makes Eventually look again.
        if (out.rfind(prefix, 0) != 0 || out.find('\n') == std::string::npos) return false;
        url_ = out.substr(prefix.size(), out.find('\n') - prefix.size());
        while (!url_.empty() && (url_.back() == '/' || url_.back() == '\r')) url_.pop_back();
        return true;
      },
      10s);
}

nlohmann::json DevService::Admin(const std::string& method, const std::string& path,
                                 const nlohmann::json& body) const {
  const HttpAnswer a = HttpDo(method, url_ + path, {}, body.is_null() ? "" : body.dump());
  if (a.status < 200 || a.status > 299) return nullptr;
  return a.Json();
}

}  // namespace crv::e2e
