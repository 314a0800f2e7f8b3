#pragma once

#include "shell/page_bridge.hpp"

namespace kvd {

// index.html and icon.png as they were built into the program.
PageAssets embedded_page_assets();

}  // namespace kvd
