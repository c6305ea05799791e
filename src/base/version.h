#pragma once

namespace crv {

// The agent's version: printed by the version flag, sent to the service, shown in the first
// log line and the tray tooltip. The only version text in the program.
inline constexpr char kVersion[] = "0.1.11";

}  // namespace crv
