#pragma once

#include <string>
#include <string_view>

namespace crv::ui {

// The control page: one self-contained HTML document with its style sheet, script and logo
// inline, put together once from the files of src/ui/page and then held in memory.
const std::string& Page();

// Puts the page together: `html` with every marker @CSS@, @JS@ and @LOGO@ of its own text
// replaced by `css`, `js` and the data address of the PNG `logo`. Markers inside the inserted
// texts are left alone.
std::string assemblePage(std::string_view html, std::string_view css, std::string_view js,
                         std::string_view logo);

}  // namespace crv::ui
