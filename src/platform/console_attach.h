#pragma once

// Connecting the program to a terminal. The Windows .exe is a desktop program, so Windows gives
// it no console: a start from Explorer or at logon shows no window. Runs that print or run in
// the foreground connect to one themselves. Twins: console_attach_win.cpp and
// console_attach_posix.cpp (nothing to do: a POSIX program simply has its terminal).

namespace crv::platform {

enum class ConsoleUse {
  // Output that ends the process (version, usage, complaints): attach to the console of the
  // process that started this one, if it has one. Output already redirected stays so.
  kPrint,
  // Console mode: as kPrint, and open a console of its own when there is none to attach to,
  // so that the output shows and Ctrl+C and the close button reach the agent.
  kRun,
};

void UseConsole(ConsoleUse use);

}  // namespace crv::platform
