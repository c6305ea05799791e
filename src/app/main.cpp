// crv-agent: keeps DCS World liveries in step with squad pools.

#include "app/startup.h"
#include "platform/host.h"

int main(int argc, char** argv) { return crv::app::Main(crv::platform::CommandLineArgs(argc, argv)); }
