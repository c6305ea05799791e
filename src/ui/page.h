#pragma once

#include <string>

namespace crv::ui {

// The control page, held in memory and written in one piece.
const std::string& Page();

}  // namespace crv::ui
