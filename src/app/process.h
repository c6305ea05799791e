#pragma once

// Ending the process, and the failures that end it.

#include <stop_token>
#include <string>

#include "base/error.h"

namespace crv::app {

// True once start-up decided to run with the tray (no console flag). Only alerts read it.
bool GuiMode();
void SetGuiMode(bool on);

// Shows a message to the user: "crv-agent: " + text on standard error always, and the text in
// an error message box when GuiMode is on (returns when the user closes it).
void alert(const std::string& text);

// Ends the process now with `status`. Nothing that is running is waited for; the log needs no
// flushing because it writes straight to the file.
[[noreturn]] void ExitNow(int status);

// Passes the failure's text to alert and ends the process with status 1.
[[noreturn]] void fatal(const Error& e);

// Starts the backstop behind every stop request: once `stop` is requested, the process ends
// with status 0 five seconds later, whatever is still running.
void exitWatchdog(std::stop_token stop);

}  // namespace crv::app
