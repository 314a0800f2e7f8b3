// Builds without WebKitGTK have no window: the page is reached from a browser.
#include "shell/window.hpp"

namespace kvd {

Result<bool> window_available() { return false; }

std::string window_module_file() { return {}; }

bool run_window(const WindowConfig&, const std::function<void()>&) { return false; }

void quit_window() {}

bool show_message_dialog(const std::string&, const std::string&) { return false; }

}  // namespace kvd
