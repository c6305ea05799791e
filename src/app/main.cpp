// crv-agent: keeps DCS World liveries in step with squad pools.

#include "app/startup.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  crv::platform::RestrictLibrarySearch();
  const int status = crv::app::Main(crv::platform::CommandLineArgs(argc, argv));
  return crv::platform::FinishMain(status);
}
