// crv-devservice: serves the agent API and an admin interface on a loopback address.
//
//   crv-devservice [--listen 127.0.0.1:PORT] [--data DIR] [--demo]
//
// The first line on stdout is "listening on http://127.0.0.1:PORT" (with the port actually
// bound when PORT is 0), so scripts and tests can read where to connect. SIGINT or SIGTERM
// stops it with status 0. Bad flags end it with status 2, a failure to start with status 1.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "encoding.h"
#include "service.h"

namespace {

using crv::devservice::ParseInt64;
using crv::devservice::Service;
using crv::devservice::ServiceOptions;

constexpr std::string_view kUsage =
    "usage: crv-devservice [--listen 127.0.0.1:PORT] [--data DIR] [--demo]\n"
    "  --listen ADDR  loopback address and port to serve on (default 127.0.0.1:48680;\n"
    "                 port 0 picks a free port)\n"
    "  --data DIR     folder for blobs, upload sessions and saved records (default: a\n"
    "                 temporary folder removed at exit)\n"
    "  --demo         seed an empty data folder with a demo account, pool and liveries\n";

int Usage(std::string_view problem) {
  std::cerr << "crv-devservice: " << problem << "\n" << kUsage;
  return 2;
}

bool IsLoopback(std::string_view host) { return host.starts_with("127."); }

}  // namespace

int main(int argc, char** argv) {
  ServiceOptions options;
  options.port = 48680;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (arg.starts_with(std::string(flag) + "=")) {
        return std::string(arg.substr(flag.size() + 1));
      }
      if (arg == flag && i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--demo") {
      options.demo = true;
    } else if (arg.starts_with("--listen")) {
      auto listen = value("--listen");
      if (!listen) return Usage("--listen needs HOST:PORT");
      auto colon = listen->rfind(':');
      if (colon == std::string::npos) return Usage("--listen needs HOST:PORT");
      options.host = listen->substr(0, colon);
      auto port = ParseInt64(listen->substr(colon + 1));
      if (!port || *port < 0 || *port > 65535) return Usage("bad port in --listen");
      options.port = static_cast<std::uint16_t>(*port);
      if (!IsLoopback(options.host)) {
        return Usage("only loopback addresses (127.x.x.x) are served");
      }
    } else if (arg.starts_with("--data")) {
      auto data = value("--data");
      if (!data || data->empty()) return Usage("--data needs a folder");
      options.data_dir = *data;
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto service = Service::Start(options);
  if (!service) {
    std::cerr << "crv-devservice: " << service.error() << "\n";
    return 1;
  }
  std::cout << "listening on " << (*service)->base_url() << std::endl;
  std::cout << "data folder: " << (*service)->data_dir().string() << std::endl;
  std::cout << "admin: " << (*service)->base_url() << "/admin/state" << std::endl;
  if (const auto& seed = (*service)->demo_seed()) {
    std::cout << "demo: link an agent to account \"pilot\" by typing its code at "
              << (*service)->base_url() << "/link" << std::endl;
    for (const auto& l : seed->liveries) {
      std::cout << "demo: pool " << seed->pool_id << " livery " << l.livery_id << " "
                << l.aircraft << "/" << l.name << " v" << l.version_no << " ("
                << l.total_bytes << " bytes, manifest " << l.manifest_hash.substr(0, 12)
                << ")" << std::endl;
    }
    std::cout << "demo: what pilot shares, as squad mate wingman sees it: "
              << (*service)->base_url() << "/admin/view?user_name=wingman" << std::endl;
  } else if (options.demo) {
    std::cout << "demo: the data folder already holds records; nothing seeded" << std::endl;
  }

  int received = 0;
  sigwait(&signals, &received);
  (*service)->Stop();
  std::cout << "stopped" << std::endl;
  return 0;
}
