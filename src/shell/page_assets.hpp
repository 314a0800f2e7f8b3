#pragma once

#include <string_view>

#include "shell/page_server.hpp"

namespace kvd {

// index.html and icon.png as they were built into the program.
PageAssets embedded_page_assets();

// The phone page, as built into the program.
std::string_view embedded_phone_html();
// The logo alone, without a copy: also the window's icon.
std::string_view embedded_icon_png();

}  // namespace kvd
