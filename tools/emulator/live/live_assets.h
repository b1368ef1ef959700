// The page and its script, embedded at build time from live_page.html and live_page.js.
#pragma once

#include <string_view>

namespace zentile::emulator::live {

std::string_view page_html();
std::string_view page_script();

}  // namespace zentile::emulator::live
