#pragma once

#include <string>

namespace crv::platform {

// Shows a modal error message box with the caption and text, brought to the foreground and
// kept on top, and returns when the user closes it. Where the platform has no message boxes
// it returns at once.
void ShowErrorBox(const std::string& caption, const std::string& text);

}  // namespace crv::platform
