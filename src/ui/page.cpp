/*
 * Builds the control page by filling the template's markers in one pass from left to right, and
 * keeps the result for the life of the process.
 */
#include "ui/page.h"

#include <string_view>

#include "base/base64.h"
#include "ui/page_files.h"

namespace crv::ui {
namespace {

// N counts every byte, zero bytes included, so the binary logo is not cut short; a closing zero in
// an array would become part of the page.
template <std::size_t N>
std::string_view bytes(const unsigned char (&data)[N]) {
  return {reinterpret_cast<const char*>(data), N};
}

}  // namespace

std::string assemblePage(std::string_view html, std::string_view css, std::string_view js,
                         std::string_view logo) {
  const std::string logo_address = "data:image/png;base64," + base::Base64Encode(logo);
  const struct {
    std::string_view marker, with;
  } fills[] = {{"@CSS@", css}, {"@JS@", js}, {"@LOGO@", logo_address}};

  std::string page;
  page.reserve(html.size() + css.size() + js.size() + 2 * logo_address.size());
  std::size_t at = 0;
  while (at < html.size()) {
    const std::size_t next = html.find('@', at);
    if (next == std::string_view::npos) break;
    page.append(html.substr(at, next - at));
    bool filled = false;
    for (const auto& f : fills) {
      if (html.substr(next).starts_with(f.marker)) {
        page.append(f.with);
        at = next + f.marker.size();
        filled = true;
        break;
      }
    }
    // An "@" that opens no marker is copied alone and the search resumes one byte on, so in
    // "@@CSS@" the second "@" still starts the marker.
    if (!filled) {
      page.push_back('@');
      at = next + 1;
    }
  }
  if (at < html.size()) page.append(html.substr(at));
  return page;
}

const std::string& Page() {
  static const std::string page =
      assemblePage(bytes(page_files::kPageHtml), bytes(page_files::kPageCss),
                   bytes(page_files::kPageJs), bytes(page_files::kPageLogo));
  return page;
}

}  // namespace crv::ui
